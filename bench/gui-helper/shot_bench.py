#!/usr/bin/env python3
"""A busy screen's picture, as the customer and as root, beside scrot and grim.

    bench/gui-helper/shot_bench.py [BIN_DIR] [--runs N] [--sizes 1920x1080,3840x2160] [--desktops x11,sway]

The screen shows BIN_DIR's velm_test_busy_screen (a photo-like picture under
windows of text, the tests' busy screen) on Xvfb or on a headless sway, both
run by uid 65534, the customer. Each round runs in turn BIN_DIR's
screencapture and the peer (scrot on X11, grim on sway) as the customer, then
both as root from an empty environment naming the display: root's
screencapture takes the picture through a fresh image of itself run as the
customer and writes the file itself. Prints the medians of wall and CPU time,
the peak memory (the largest process of the run), and the file's size, with
the ratios against the peer and root's against the customer's. Needs root;
run by hand, not by CI.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import start_xvfb  # noqa: E402
from compare_wlroots import start_sway  # noqa: E402

CUSTOMER = 65534
AS_CUSTOMER = ["setpriv", f"--reuid={CUSTOMER}", f"--regid={CUSTOMER}", "--clear-groups"]


def run_measured(argv, env, out):
    """Wall and CPU time (ms), peak memory (MiB) and the picture's size (KiB)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.perf_counter() - t0) * 1000
    if os.waitstatus_to_exitcode(status) != 0 or not os.path.exists(out):
        sys.exit(f"{argv} failed: {err.decode().strip()}")
    size = os.path.getsize(out) / 1024
    os.remove(out)
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss / 1024, size


def measure(contenders, runs):
    """Each contender in turn, round after round, so that a busy machine slows all alike."""
    figures = {name: [] for name in contenders}
    for _ in range(runs):
        for name, (argv, env, out) in contenders.items():
            figures[name].append(run_measured(argv, env, out))
    return {name: [statistics.median(column) for column in zip(*rows)] for name, rows in figures.items()}


def show_busy_screen(program, env, work):
    log = os.path.join(work, "busy.log")
    proc = subprocess.Popen(AS_CUSTOMER + [program, os.path.join(work, "shown.png"), "0,0"], env=env,
                            stdout=open(log, "w"), stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if any(line.startswith("ready ") for line in open(log).read().split("\n")):
            return proc
        time.sleep(0.05)
    proc.kill()
    sys.exit("the busy screen did not come up")


def bench_desktop(desktop, size, args, capture, busy):
    work = tempfile.mkdtemp(prefix="velm-shot-bench-")
    os.chmod(work, 0o711)
    server = screen = None
    try:
        runtime = os.path.join(work, "runtime")
        if desktop == "x11":
            os.mkdir(runtime, 0o700)
            os.chown(runtime, CUSTOMER, CUSTOMER)
            server, display = start_xvfb(size, AS_CUSTOMER)
            session = {"DISPLAY": display}
            peer = "scrot"
            peer_argv = lambda out: ["scrot", "-o", out]
        else:
            server, runtime, socket = start_sway(size, work)
            session = {"WAYLAND_DISPLAY": socket}
            peer = "grim"
            peer_argv = lambda out: ["grim", out]
        session["XDG_RUNTIME_DIR"] = runtime
        base = {"PATH": "/usr/bin:/bin", "HOME": runtime}
        screen = show_busy_screen(busy, dict(base, **session, QT_QPA_PLATFORM="xcb" if desktop == "x11"
                                             else "wayland"), work)
        # Each writes into a folder of its own, as the folder's owner.
        pictures = {}
        for who in ("customer", "root"):
            pictures[who] = os.path.join(work, who)
            os.mkdir(pictures[who], 0o700)
        os.chown(pictures["customer"], CUSTOMER, CUSTOMER)
        customer_env = dict(base, **session)
        contenders = {}
        for who, prefix, env in (("customer", AS_CUSTOMER, customer_env), ("root", [], dict(session))):
            ours, theirs = os.path.join(pictures[who], "ours.png"), os.path.join(pictures[who], "peer.png")
            contenders[(who, "screencapture")] = (prefix + [capture, "-x", "-t", "png", ours], env, ours)
            contenders[(who, peer)] = (prefix + peer_argv(theirs), env, theirs)
        load = os.getloadavg()[0]
        results = measure(contenders, args.runs)

        print(f"\n{desktop} {size}: {args.runs} rounds, medians; load {load:.2f} before, "
              f"{os.getloadavg()[0]:.2f} after, {os.cpu_count()} CPUs")
        print(f"{'who':9} {'program':14} {'wall ms':>8} {'CPU ms':>8} {'peak MiB':>9} {'file KiB':>9}"
              f" | {'wall/peer':>9} {'file/peer':>9}")
        for who in ("customer", "root"):
            for program in ("screencapture", peer):
                wall, cpu, peak, kib = results[(who, program)]
                line = f"{who:9} {program:14} {wall:8.1f} {cpu:8.1f} {peak:9.1f} {kib:9.0f}"
                if program == "screencapture":
                    pwall, _, _, pkib = results[(who, peer)]
                    line += f" | {wall / pwall:9.2f} {kib / pkib:9.2f}"
                print(line)
        root, own = results[("root", "screencapture")][0], results[("customer", "screencapture")][0]
        print(f"root's screencapture against the customer's own: wall {root / own:.2f}")
    finally:
        for proc in (screen, server):
            if proc:
                try:
                    os.killpg(proc.pid, 15)
                except ProcessLookupError:
                    proc.terminate()  # not a group of its own
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if os.geteuid() != 0:
        sys.exit("run as root: root's pictures are taken as the customer, uid 65534")
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(here, "..", "..", "build", "bin"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--desktops", default="x11,sway")
    args = parser.parse_args()
    capture = os.path.abspath(os.path.join(args.bin_dir, "screencapture"))
    busy = os.path.abspath(os.path.join(args.bin_dir, "velm_test_busy_screen"))
    for tool in ("Xvfb", "scrot", "sway", "grim", "setpriv", capture, busy):
        if not shutil.which(tool):
            sys.exit(f"missing {tool}")
    for desktop in args.desktops.split(","):
        for size in args.sizes.split(","):
            bench_desktop(desktop, size, args, capture, busy)


if __name__ == "__main__":
    main()
