#!/usr/bin/env python3
"""Compares velm-gui-helper with the usual wlroots tools on one headless sway.

    bench/gui-helper/compare_wlroots.py [BIN_DIR] [--runs N] [--size WxH]

shot: `velm-gui-helper shot PATH` (running BIN_DIR/screencapture at
/usr/sbin/screencapture inside a bubblewrap view) against `grim PATH` in the
same view. key: `velm-gui-helper key return` against `wtype -k Return`.
type: `velm-gui-helper type TEXT` against `wl-copy TEXT` followed by
`wtype -M shift -k Insert -m shift`. The keys and pastes go to a foot window
running cat. sway runs as uid 65534 when this runs as root. Prints the median
wall time of each and the ratios; run by hand, not by CI.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import command_line, compare, report  # noqa: E402

CONFIG = """xwayland disable
output HEADLESS-1 mode {size} position 0 0
default_border none
"""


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
        if sockets:
            time.sleep(0.2)
            return proc, runtime, sockets[0]
        time.sleep(0.02)
    proc.kill()
    sys.exit("sway did not start")


def main():
    args, helper, capture = command_line(20)
    for tool in ("sway", "foot", "grim", "wtype", "wl-copy", "bwrap"):
        if not shutil.which(tool):
            sys.exit(f"missing {tool}")

    work = tempfile.mkdtemp(prefix="velm-bench-")
    os.chmod(work, 0o711)  # sway, as another user, reaches its runtime folder inside
    sway, runtime, socket = start_sway(args.size, work)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(WAYLAND_DISPLAY=socket, XDG_RUNTIME_DIR=runtime)
    terminal = subprocess.Popen(["foot", "--", "sh", "-c", "cat > /dev/null"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        view = ["bwrap", "--ro-bind", "/", "/", "--tmpfs", "/usr/sbin", "--ro-bind", capture,
                "/usr/sbin/screencapture", "--dev", "/dev", "--proc", "/proc", "--bind", "/tmp", "/tmp", "--"]
        out = os.path.join(work, "shot.png")
        shots = compare({"velm-gui-helper": lambda i: view + [helper, "shot", out],
                         "grim": lambda i: view + ["grim", out]}, env, args.runs)
        keys = compare({"velm-gui-helper": lambda i: [helper, "key", "return"],
                        "wtype": lambda i: ["wtype", "-k", "Return"]}, env, args.runs)
        text = "velm bench 漢字"
        # wl-copy leaves a server behind, which must not hold the timing's pipe open.
        peer = f"wl-copy '{text}' 2>/dev/null && exec wtype -M shift -k Insert -m shift"
        types = compare({"velm-gui-helper": lambda i: [helper, "type", text],
                         "wl-copy+wtype": lambda i: ["sh", "-c", peer]}, env, args.runs)

        print(f"headless sway {args.size}: {args.runs} runs of each, interleaved; medians per run")
        print("(CPU is the program's own; the compositor's share is not counted)")
        report("shot", shots, "velm-gui-helper", "grim")
        report("key", keys, "velm-gui-helper", "wtype")
        report("type", types, "velm-gui-helper", "wl-copy+wtype")
    finally:
        terminal.terminate()
        terminal.wait()
        os.killpg(sway.pid, 15)
        sway.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
