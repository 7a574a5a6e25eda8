#!/usr/bin/env python3
"""The time the session finder adds to `velm-gui-helper move`.

    bench/session/finder_cost.py [BIN_DIR] [--runs N]

Builds a private view (bubblewrap; needs root) with an Xvfb started with
-auth and a cookie, a "session" process of uid 1000 naming it, and logind's
state files for that session. In that view it runs, as root, alternately:

  given    move with DISPLAY and XAUTHORITY given (the finder only proves them)
  logind   move from `env -i`: logind's seat0 session, its processes, its cookie
  scan     move from `env -i` without logind's files: the one user running a
           display server (the Xvfb is then the customer's own)

Each run as root for the customer's session goes on in a child that is the
customer, which both cases pay. 
and prints the median and 90th percentile wall time and the median CPU time
of each, and what finding adds to `given`. Run by hand, not by CI.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

SEAT = "ACTIVE=3\nACTIVE_UID=1000\nSESSIONS=3\nUIDS=1000\n"
SESSION = ("UID=1000\nUSER=customer\nACTIVE=1\nSTATE=active\nTYPE=x11\nCLASS=user\n"
           "SEAT=seat0\nDISPLAY=:5\n")

# Runs inside the view: the desktop, then the timed runs, one line per case.
INNER = r'''
import os, statistics, subprocess, sys, time
runs = int(sys.argv[1]); helper = sys.argv[2]; owner = sys.argv[3]
os.chmod("/tmp", 0o1777)
os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
os.chmod("/tmp/.X11-unix", 0o1777)
subprocess.run(["xauth", "-q", "-f", "/tmp/c5", "add", ":5", ".", os.urandom(16).hex()], check=True)
os.chmod("/tmp/c5", 0o644)
as_owner = [] if owner == "0" else ["setpriv", "--reuid=" + owner, "--regid=" + owner, "--clear-groups"]
xvfb = subprocess.Popen(as_owner + ["Xvfb", ":5", "-auth", "/tmp/c5", "-nolisten", "tcp", "-noreset"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(500):
    if subprocess.run(["xdpyinfo", "-display", ":5"], env={"XAUTHORITY": "/tmp/c5"},
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        break
    time.sleep(0.02)
session = subprocess.Popen(["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "sleep", "600"],
                           env={"DISPLAY": ":5", "XAUTHORITY": "/tmp/c5", "XDG_SESSION_ID": "3"})
# Some of the customer's other processes, as a desktop has.
others = [subprocess.Popen(["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "sleep", "600"],
                           env={"DISPLAY": ":5", "XDG_SESSION_ID": "3", "N": str(i)}) for i in range(40)]
time.sleep(0.3)
cases = {"given": {"DISPLAY": ":5", "XAUTHORITY": "/tmp/c5"}, "found": {}}
times = {name: [] for name in cases}
for i in range(runs):
    for name, env in cases.items():
        t0 = time.perf_counter()
        p = subprocess.Popen([helper, "move", str(10 + i % 50), "20"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = p.stderr.read()
        _, status, usage = os.wait4(p.pid, 0)
        wall = (time.perf_counter() - t0) * 1000
        if status != 0:
            sys.exit(f"{name}: move failed: {err.decode().strip()}")
        times[name].append((wall, (usage.ru_utime + usage.ru_stime) * 1000))
for name, pairs in times.items():
    print(name, "wall", " ".join(f"{w:.3f}" for w, _ in pairs))
    print(name, "cpu", " ".join(f"{c:.3f}" for _, c in pairs))
'''


def view(bin_dir, logind, state):
    # A network namespace of its own: abstract X sockets of this machine's displays stay out.
    argv = ["bwrap", "--die-with-parent", "--unshare-pid", "--unshare-net", "--ro-bind", "/usr", "/usr",
            "--ro-bind", "/etc", "/etc"]
    for top in ("bin", "sbin", "lib", "lib64"):
        if os.path.islink("/" + top):
            argv += ["--symlink", os.readlink("/" + top), "/" + top]
    argv += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--perms", "0755", "--dir", "/run",
             "--ro-bind", bin_dir + "/velm-gui-helper", "/opt/velm-gui-helper"]
    if logind:
        argv += ["--ro-bind", state + "/seat0", "/run/systemd/seats/seat0",
                 "--ro-bind", state + "/3", "/run/systemd/sessions/3"]
    return argv


def summary(ms):
    q = statistics.quantiles(ms, n=10)
    return statistics.median(ms), q[8]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "../../build/bin"))
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin_dir)
    if os.geteuid() != 0:
        sys.exit("needs root: the view runs processes as another user")
    with tempfile.TemporaryDirectory() as state:
        for name, text in (("seat0", SEAT), ("3", SESSION)):
            with open(os.path.join(state, name), "w") as f:
                f.write(text)
        results = {}
        for label, logind in (("logind", True), ("scan", False)):
            # A display manager's X server is root's; without logind the customer runs their own.
            out = subprocess.run(view(bin_dir, logind, state) + ["python3", "-c", INNER, str(args.runs),
                                 "/opt/velm-gui-helper", "0" if logind else "1000"], capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(f"{label}: {out.stderr.strip()}")
            for line in out.stdout.splitlines():
                name, kind, *values = line.split()
                results[(label, name, kind)] = [float(v) for v in values]
    print(f"velm-gui-helper move, {args.runs} runs each, in ms: wall time (median, p90) and CPU time (median)")
    print(f"{'case':<34}{'wall':>8}{'p90':>8}{'added':>8}{'cpu':>8}{'added':>8}")
    for label in ("logind", "scan"):
        given = summary(results[(label, "given", "wall")])
        found = summary(results[(label, "found", "wall")])
        given_cpu = statistics.median(results[(label, "given", "cpu")])
        found_cpu = statistics.median(results[(label, "found", "cpu")])
        print(f"{'DISPLAY and XAUTHORITY given':<34}{given[0]:>8.2f}{given[1]:>8.2f}{'':>8}{given_cpu:>8.2f}")
        what = "env -i, logind's session" if label == "logind" else "env -i, no logind: the server's owner"
        print(f"{what:<34}{found[0]:>8.2f}{found[1]:>8.2f}{found[0] - given[0]:>8.2f}"
              f"{found_cpu:>8.2f}{found_cpu - given_cpu:>8.2f}")


if __name__ == "__main__":
    main()
