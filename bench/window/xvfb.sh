# Sourced by the window's start-up scripts: a private Xvfb for this shell, a scratch directory
# $work with a private runtime directory $work/runtime, both removed on exit, and
# wait_for_window TITLE, which returns once a window of exactly that title is on screen.
work=$(mktemp -d)
Xvfb -displayfd 5 -noreset -screen 0 1280x800x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 300); do [[ -s "$work/display" ]] && break; sleep 0.05; done
[[ -s "$work/display" ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
mkdir -m 700 "$work/runtime"

wait_for_window() { xdotool search --sync --onlyvisible --name "^$1\$" >/dev/null; }
