#!/usr/bin/env bash
# Start-up cost of the status window against the smallest Qt 6 Widgets window with one label
# (velm_minimal_window, same compiler, flags and Qt), once with a Latin label and once with a
# Chinese one (which loads the CJK font, as the status window must): resident memory and CPU
# time (all threads, from the scheduler's accounting) once the window is on screen and has
# settled, median of N runs each, taken in turns on one private Xvfb.
#
#     bench/window/compare_startup.sh [build-dir=build] [runs=10] [settle-seconds=1]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-10}
settle=${3:-1}

source "$(dirname "$0")/xvfb.sh"

# measure TITLE PROGRAM...: prints "rss_kB cpu_ms"
measure() {
  local title=$1; shift
  XDG_RUNTIME_DIR="$work/runtime" "$@" >/dev/null 2>&1 &
  local pid=$!
  wait_for_window "$title"
  sleep "$settle"
  local rss cpu
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  cpu=$(cat /proc/"$pid"/task/*/schedstat | awk '{ ns += $1 } END { printf "%.1f", ns / 1e6 }')
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$rss $cpu"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/status"; : >"$work/latin"; : >"$work/chinese"
for _ in $(seq "$runs"); do
  measure dedaru "$build/bin/velm-status" >>"$work/status"
  measure velm-minimal-window "$build/bin/velm_minimal_window" >>"$work/latin"
  measure velm-minimal-window "$build/bin/velm_minimal_window" "檢查中…" >>"$work/chinese"
done

declare -A rss cpu
for name in status latin chinese; do
  rss[$name]=$(cut -d' ' -f1 "$work/$name" | median)
  cpu[$name]=$(cut -d' ' -f2 "$work/$name" | median)
done
printf '%-34s %10s %10s %8s %8s\n' "median of $runs" "RSS (kB)" "CPU (ms)" "RSS x" "CPU x"
row() {
  awk -v n="$1" -v r="${rss[$2]}" -v c="${cpu[$2]}" -v R="${rss[status]}" -v C="${cpu[status]}" \
    'BEGIN { printf "%-34s %10d %10.1f %8.2f %8.2f\n", n, r, c, R / r, C / c }'
}
row "velm-status window" status
row "minimal window, Latin label" latin
row "minimal window, Chinese label" chinese
echo "(RSS x and CPU x: the status window's figure divided by the row's)"
