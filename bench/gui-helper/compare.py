#!/usr/bin/env python3
"""Compares velm-gui-helper with the usual X tools on one private Xvfb.

    bench/gui-helper/compare.py [BIN_DIR] [--runs N] [--size WxH]

move: `velm-gui-helper move X Y` against `xdotool mousemove X Y`.
shot: `velm-gui-helper shot PATH` (running BIN_DIR/screencapture at
/usr/sbin/screencapture inside a bubblewrap view) against `scrot` and
`import -window root`, run in the same view, on a photo-like root background.
Prints the median wall time of each and the ratios; run by hand, not by CI.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def start_xvfb(size, user=()):
    """Xvfb of one screen of `size`, run with the command prefix `user`; its process and display."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        list(user) + ["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", size + "x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                proc.kill()
                sys.exit("Xvfb did not start")
            number += chunk
    return proc, ":" + number.decode().strip()


def run_timed(argv, env):
    """Wall time and the child's CPU time (user + system), in milliseconds."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.perf_counter() - t0) * 1000
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv} failed: {err.decode().strip()}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000


def compare(contenders, env, runs, before=None):
    """Runs the contenders in turn, round after round, so a busy machine slows
    them alike; gives each one's median wall and CPU time."""
    walls = {name: [] for name in contenders}
    cpus = {name: [] for name in contenders}
    for i in range(runs):
        for name, argv in contenders.items():
            if before:
                before()
            wall, cpu = run_timed(argv(i), env)
            walls[name].append(wall)
            cpus[name].append(cpu)
    return {name: (statistics.median(walls[name]), statistics.median(cpus[name])) for name in contenders}


def report(what, results, ours, peer):
    (w1, c1), (w2, c2) = results[ours], results[peer]
    print(f"{what:5} {ours} {w1:7.2f} ms wall {c1:6.1f} ms CPU | {peer:8} {w2:7.2f} ms wall {c2:6.1f} ms CPU"
          f" | ratio wall {w1 / w2:.2f}, CPU {c1 / c2 if c2 else float('nan'):.2f}")


def command_line(runs):
    """[BIN_DIR] [--runs N] [--size WxH], and the helper's and screencapture's paths."""
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(here, "..", "..", "build", "bin"))
    parser.add_argument("--runs", type=int, default=runs)
    parser.add_argument("--size", default="1920x1080")
    args = parser.parse_args()
    return (args, os.path.abspath(os.path.join(args.bin_dir, "velm-gui-helper")),
            os.path.abspath(os.path.join(args.bin_dir, "screencapture")))


def main():
    args, helper, capture = command_line(30)
    for tool in ("Xvfb", "xdotool", "scrot", "import", "bwrap", "/usr/bin/convert", "/usr/bin/display"):
        if not shutil.which(tool):
            sys.exit(f"missing {tool}")

    xvfb, display = start_xvfb(args.size)
    env = dict(os.environ, DISPLAY=display)
    work = tempfile.mkdtemp(prefix="velm-bench-")
    try:
        # A busy, photo-like root: fractal plasma compresses about as badly as a photograph.
        background = os.path.join(work, "background.png")
        subprocess.run(["/usr/bin/convert", "-size", args.size, "-seed", "7", "plasma:fractal", background],
                       check=True)
        # display sets the root background and then exits with status 1; its status says nothing here.
        subprocess.run(["/usr/bin/display", "-window", "root", background], env=env)

        width, height = (int(v) for v in args.size.split("x"))
        point = lambda i: [str(17 + (i * 37) % (width - 40)), str(11 + (i * 53) % (height - 40))]
        moves = compare({"velm-gui-helper": lambda i: [helper, "move"] + point(i),
                         "xdotool": lambda i: ["xdotool", "mousemove"] + point(i)}, env, args.runs)

        # The helper runs /usr/sbin/screencapture: give it ours in a private view, and run the peers there too.
        view = ["bwrap", "--ro-bind", "/", "/", "--tmpfs", "/usr/sbin", "--ro-bind", capture,
                "/usr/sbin/screencapture", "--dev", "/dev", "--proc", "/proc", "--bind", "/tmp", "/tmp", "--"]
        shots_run = max(5, args.runs // 3)
        out = os.path.join(work, "shot.png")
        sizes = {}
        def remove():
            if os.path.exists(out):
                sizes[len(sizes)] = os.path.getsize(out)
                os.remove(out)
        shots = compare({"velm-gui-helper": lambda i: view + [helper, "shot", out],
                         "scrot": lambda i: view + ["scrot", "-o", out],
                         "import": lambda i: view + ["import", "-window", "root", out]}, env, shots_run, remove)
        remove()
        names = ["velm-gui-helper", "scrot", "import"]
        kib = {names[k % 3]: v // 1024 for k, v in sizes.items()}

        print(f"screen {args.size}: {args.runs} moves and {shots_run} shots each, interleaved; medians per run")
        print("(CPU is the program's own, in bubblewrap for shot; the X server's share is not counted)")
        report("move", moves, "velm-gui-helper", "xdotool")
        report("shot", shots, "velm-gui-helper", "scrot")
        report("shot", shots, "velm-gui-helper", "import")
        print("PNG size: " + ", ".join(f"{n} {kib[n]} KiB" for n in names))
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
