#!/usr/bin/env python3
"""Compares velm-gui-helper with the usual wlroots tools on one headless sway.

    bench/gui-helper/compare_wlroots.py [BIN_DIR] [--runs N] [--size WxH] [--bare]

shot: `velm-gui-helper shot PATH` (running BIN_DIR/screencapture at
/usr/sbin/screencapture inside a bubblewrap view) against `grim PATH` in the
same view. key: `velm-gui-helper key return` against `wtype -k Return`.
type: `velm-gui-helper type TEXT` against `wl-copy TEXT` followed by
`wtype -M shift -k Insert -m shift`. The keys and pastes go to a foot window
running cat. The seat has a keyboard and a mouse that stay (BIN_DIR's
velm_test_sway_devices), as a desktop with real ones has; --bare leaves them
out. sway runs as uid 65534 when this runs as root.

Prints each one's median wall time, and for the helper its overhead: the wall
time less the command's own waits (key holds 20 ms; type waits 30 + 30 + 150
ms), which is what is set against the peer. Also the machine's load. Run by
hand, not by CI.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import command_line, compare  # noqa: E402

CONFIG = """xwayland disable
output HEADLESS-1 mode {size} position 0 0
default_border none
"""

# The commands' own waits, in milliseconds.
OWN_WAITS = {"shot": 0.0, "key": 20.0, "type": 210.0}


def accepts(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def start_sway(size, work):
    runtime = os.path.join(work, "runtime")
    os.mkdir(runtime, 0o700)
    with open(os.path.join(runtime, "sway.config"), "w") as f:
        f.write(CONFIG.format(size=size))
    user = []
    if os.geteuid() == 0:
        os.chown(runtime, 65534, 65534)
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    env = {"PATH": "/usr/bin:/bin", "HOME": runtime, "XDG_RUNTIME_DIR": runtime, "WLR_BACKENDS": "headless",
           "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
    proc = subprocess.Popen(user + ["sway", "-c", os.path.join(runtime, "sway.config")], env=env, cwd=runtime,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        sockets = [n for n in os.listdir(runtime) if n.startswith("wayland-") and not n.endswith(".lock")]
        if sockets and accepts(os.path.join(runtime, sockets[0])):
            return proc, runtime, sockets[0]
        time.sleep(0.02)
    proc.kill()
    sys.exit("sway did not start")


def wait_for_line(path, line, limit=20):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if os.path.exists(path) and line in open(path).read().split("\n"):
            return
        time.sleep(0.02)
    sys.exit(f"never saw {line!r} in {path}")


def main():
    bare = "--bare" in sys.argv
    if bare:
        sys.argv.remove("--bare")
    args, helper, capture = command_line(20)
    devices = os.path.join(os.path.dirname(helper), "velm_test_sway_devices")
    for tool in ("sway", "foot", "grim", "wtype", "wl-copy", "bwrap"):
        if not shutil.which(tool):
            sys.exit(f"missing {tool}")
    if not bare and not os.access(devices, os.X_OK):
        sys.exit(f"missing {devices} (build the tests)")

    load_before = os.getloadavg()
    work = tempfile.mkdtemp(prefix="velm-bench-")
    os.chmod(work, 0o711)  # sway, as another user, reaches its runtime folder inside
    sway, runtime, display = start_sway(args.size, work)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(WAYLAND_DISPLAY=display, XDG_RUNTIME_DIR=runtime)
    stand_in = None
    terminal = None
    try:
        if not bare:
            log = os.path.join(work, "devices")
            stand_in = subprocess.Popen([devices], env=env, stdout=open(log, "w"), stderr=subprocess.DEVNULL)
            wait_for_line(log, "ready")
        ready = os.path.join(work, "foot.ready")
        terminal = subprocess.Popen(["foot", "--", "sh", "-c", f"echo ready > {ready}; exec cat > /dev/null"],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_line(ready, "ready")
        view = ["bwrap", "--ro-bind", "/", "/", "--tmpfs", "/usr/sbin", "--ro-bind", capture,
                "/usr/sbin/screencapture", "--dev", "/dev", "--proc", "/proc", "--bind", "/tmp", "/tmp", "--"]
        out = os.path.join(work, "shot.png")
        results = {}
        results["shot"] = compare({"velm-gui-helper": lambda i: view + [helper, "shot", out],
                                   "grim": lambda i: view + ["grim", out]}, env, args.runs)
        results["key"] = compare({"velm-gui-helper": lambda i: [helper, "key", "return"],
                                  "wtype": lambda i: ["wtype", "-k", "Return"]}, env, args.runs)
        text = "velm bench 漢字"
        # wl-copy leaves a server behind, which must not hold the timing's pipe open.
        peer = f"wl-copy '{text}' 2>/dev/null && exec wtype -M shift -k Insert -m shift"
        results["type"] = compare({"velm-gui-helper": lambda i: [helper, "type", text],
                                   "wl-copy+wtype": lambda i: ["sh", "-c", peer]}, env, args.runs)
        load_after = os.getloadavg()

        seat = "no devices of its own (--bare)" if bare else "a standing keyboard and mouse"
        print(f"headless sway {args.size}, seat with {seat}: {args.runs} runs of each, interleaved; medians")
        print(f"load average (1, 5, 15 min): before {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f}, "
              f"after {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f}; {os.cpu_count()} CPUs")
        print(f"{'':5} {'helper wall':>12} {'own waits':>10} {'overhead':>9} | {'peer':14} {'wall':>8} | overhead/peer")
        for what, peer_name in (("shot", "grim"), ("key", "wtype"), ("type", "wl-copy+wtype")):
            ours, theirs = results[what]["velm-gui-helper"][0], results[what][peer_name][0]
            overhead = ours - OWN_WAITS[what]
            print(f"{what:5} {ours:9.1f} ms {OWN_WAITS[what]:7.0f} ms {overhead:6.1f} ms | {peer_name:14} "
                  f"{theirs:5.1f} ms | {overhead / theirs:.2f}")
    finally:
        for proc in (terminal, stand_in):
            if proc:
                proc.terminate()
                proc.wait()
        os.killpg(sway.pid, 15)
        sway.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
