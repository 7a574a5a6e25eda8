#!/usr/bin/env bash
# Where the status window's start-up instructions go, next to the minimal window with a
# Chinese label: each program runs once under callgrind (instruction counts, repeatable
# to a fraction of a percent) on one private Xvfb, until its window is on screen and has
# settled; then the counts are dumped and the program ended. Prints instructions by library
# (self cost) and by a few stages of the start (inclusive, so they overlap: shaping and painting
# include the glyphs they load, the first check's presentation its own shaping and painting),
# in millions. Needs valgrind.
#
#     bench/window/profile_startup.sh [build-dir=build] [settle-seconds=3] [keep-dir]
#
# With keep-dir, the callgrind files stay there for callgrind_annotate.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
settle=${2:-3}
keep=${3:-}
command -v valgrind >/dev/null || { echo "valgrind is needed (Debian package valgrind)" >&2; exit 1; }

source "$(dirname "$0")/xvfb.sh"
out=${keep:-$work}
mkdir -p "$out"

# profile NAME TITLE PROGRAM...: leaves the counts in $out/NAME.callgrind
profile() {
  local name=$1 title=$2; shift 2
  XDG_RUNTIME_DIR="$work/runtime" valgrind --tool=callgrind --callgrind-out-file="$out/$name.out" "$@" \
    >/dev/null 2>"$out/$name.log" &
  local pid=$!
  wait_for_window "$title"
  sleep "$settle"
  callgrind_control --dump "$pid" >/dev/null 2>&1
  # The dump is written by the program's own thread; wait until it is complete.
  for _ in $(seq 100); do [[ -s "$out/$name.out.1" ]] && break; sleep 0.1; done
  sleep 0.5
  kill "$pid"; wait "$pid" 2>/dev/null || true
  mv "$out/$name.out.1" "$out/$name.callgrind"
}

profile status dedaru "$build/bin/velm-status"
profile minimal velm-minimal-window "$build/bin/velm_minimal_window" "檢查中…"

# Self cost by library: "library instructions" lines.
by_library() {
  callgrind_annotate --threshold=100 "$1" 2>/dev/null | awk '
    /^ *[0-9,]+ .*\[.*\]$/ {
      n = $1; gsub(",", "", n); lib = $NF; gsub(/[][]/, "", lib); sub(/.*\//, "", lib); sub(/\.so.*/, "", lib)
      cost[lib] += n
    }
    END { for (l in cost) print l "\t" cost[l] }'
}

# Inclusive cost of the stages: "stage instructions" lines.
by_stage() {
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null | awk '
    BEGIN {
      stage["fontconfig set-up (font list)"] = "QFontconfigDatabase::populateFontDatabase()"
      stage["font engines (matching, faces)"] = "QFontconfigDatabase::fontEngine(QFontDef const&, void*)"
      stage["fallback fonts (FcFontSort)"] = "FcFontSort"
      stage["glyph loading (FreeType)"] = "FT_Load_Glyph"
      stage["shaping (HarfBuzz)"] = "hb_shape_full"
      stage["painting"] = "QWidgetRepaintManager::paintAndFlush()"
      stage["QApplication constructor"] = "QApplication::QApplication(int&, char**, int)"
      stage["first check presented (apply)"] = "velm::AppDelegate::apply(velm::Snapshot const&)"
    }
    /^ *[0-9,]+ / {
      n = $1; gsub(",", "", n)
      for (s in stage) if (index($0, ":" stage[s] " [") && n + 0 > best[s]) best[s] = n + 0
      if (index($0, "PROGRAM TOTALS")) total = n
    }
    END { for (s in stage) print s "\t" best[s] + 0; print "all\t" total }'
}

# report TITLE KIND: KIND's figures of both programs side by side, largest difference first.
report() {
  local title=$1 kind=$2
  printf '%-36s %10s %10s %10s\n' "$title" status minimal extra
  awk -F'\t' '
    FNR == NR { s[$1] = $2; next }
    { m[$1] = $2 }
    END {
      for (k in s) if (s[k] + m[k] >= 1e5) printf "%-36s %10.1f %10.1f %10.1f\n", k, s[k] / 1e6, m[k] / 1e6, (s[k] - m[k]) / 1e6
      for (k in m) if (!(k in s)) printf "%-36s %10.1f %10.1f %10.1f\n", k, 0, m[k] / 1e6, -m[k] / 1e6
    }' <("$kind" "$out/status.callgrind") <("$kind" "$out/minimal.callgrind") | sort -k1,1 -t'~' |
    awk '{ print $NF "\t" $0 }' | sort -rn | cut -f2-
}

echo "million instructions (Ir) up to ${settle} s after each window appeared"
report "library (self)" by_library
echo
report "stage (inclusive, overlapping)" by_stage
