#!/usr/bin/env bash
# Package test: builds both sets of Debian packages (scripts/package.sh: Debian 12 here,
# Debian 13 in its root), and for each set on its own release (this machine, or the Debian 13
# root): checks them with that release's lintian, installs them into a throwaway view (overlays
# on /usr, /etc and /var in a private mount namespace, with that system's own package database
# and no network), runs the installed programs, removes and purges them, and checks that
# nothing is left behind. Neither the machine nor the root is changed. Installing needs root;
# without it only the first two steps run.
#   scripts/package-test.sh [debian12|debian13]...     default: both
set -euo pipefail

# Inside the namespace, on the release's own system: install, run, remove, purge. Writes the
# package's files to $1/files.
inside() {
  local tmp=$1
  shift
  # dpkg's own scratch files go to the view as well.
  export TMPDIR=$tmp/run
  dpkg -i "$@" >/dev/null
  dpkg-query -L velm-status velm-gui-helper | sort -u >"$tmp/list"
  while read -r f; do if [[ ! -d $f ]]; then echo "$f"; fi; done <"$tmp/list" >"$tmp/files"

  fail=0
  check() { # what, then the condition's words
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
  }
  run() { # name, then the command: its output in $tmp/name.out and .err, its status in rc
    local name=$1
    shift
    rc=0
    "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || rc=$?
  }

  # The check mode, without a network: one JSON object, status 1 exactly when "bad" (and on a
  # machine without tailscale it is "bad").
  run check /usr/bin/velm-status --check
  check "velm-status --check writes nothing on standard error" test ! -s "$tmp/check.err"
  check "velm-status --check prints the report JSON and exits by its verdict (got $rc)" \
    python3 - "$tmp/check.out" "$rc" <<'PY'
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
report = json.loads(text)
assert text.endswith("}\n"), text[-20:]
assert list(report) == sorted(report) and len(report) == 12, list(report)
assert report["Type"] == "customer-status", report
assert report["SshOpen"] is False, report  # no network, so no SSH port
assert report["Status"] in ("ok", "warn", "bad"), report
assert int(sys.argv[2]) == (1 if report["Status"] == "bad" else 0), report
if report["Source"] == "none":
    assert report["Status"] == "bad" and report["TailscaleIP"] == "", report
PY

  # The window mode finds its module where the package put it and keeps running.
  run window env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$tmp/run" \
    timeout 3 /usr/bin/velm-status
  check "the installed window runs until stopped (got $rc)" test "$rc" -eq 124
  if ((rc != 124)); then head -c 300 "$tmp/window.err"; fi

  # The helper without a display: one failure line on standard error, status 1.
  run move env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/velm-gui-helper move 1 2
  check "velm-gui-helper move without a display exits 1 (got $rc)" test "$rc" -eq 1
  check "... with nothing on standard output" test ! -s "$tmp/move.out"
  check "... and one line on standard error: $(cat "$tmp/move.err")" \
    test "$(wc -l <"$tmp/move.err")" -eq 1 -a "$(grep -c '^move: ' "$tmp/move.err")" -eq 1

  # shot without a display: one line of its own, whoever found that there is none.
  run shot env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/velm-gui-helper shot "$tmp/run/shot.png"
  check "velm-gui-helper shot without a display exits 1 with one line: $(cat "$tmp/shot.err")" \
    test "$rc" -eq 1 -a ! -s "$tmp/shot.out" -a \
    "$(wc -l <"$tmp/shot.err")" -eq 1 -a "$(grep -c '^shot: ' "$tmp/shot.err")" -eq 1

  # KWin grants fake input and ScreenShot2 to a program whose entry names its real path.
  for entry in velm-gui-helper velm-screencapture; do
    file=/usr/share/applications/$entry.desktop
    exec=$(sed -n 's/^Exec=//p' "$file")
    check "$entry.desktop names the installed program $exec and asks for KWin's interfaces" \
      test -x "$exec" -a "$(readlink -f "$exec")" = "$exec" -a \
      "$(grep -cx -e 'X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input' \
        -e 'X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2' -e 'NoDisplay=true' "$file")" -eq 3
  done

  # Removing keeps the autostart entry (a conffile, the helper has none); purging takes it too.
  dpkg -r velm-status velm-gui-helper >/dev/null
  check "remove keeps the autostart entry, a conffile" test -f /etc/xdg/autostart/velm-status.desktop
  dpkg -P velm-status >/dev/null
  left=$(while read -r f; do if [[ -e $f || -L $f ]]; then echo "$f"; fi; done <"$tmp/files")
  check "purge removes every file of the packages${left:+: $left}" test -z "$left"
  check "purge leaves no package record" \
    test -z "$(ls /var/lib/dpkg/info | grep '^velm-' || true)"
  check "dpkg knows neither package any more" \
    test -z "$(dpkg-query -W -f '${db:Status-Status}\n' velm-status velm-gui-helper 2>/dev/null | grep -v not-installed || true)"
  return "$fail"
}

# The overlays over the system's own folders, then the test itself.
mounted() {
  local tmp=$1
  for d in usr etc var; do
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$tmp/$d/upper,workdir=$tmp/$d/work" "/$d"
  done
  inside "$@"
}

if [[ "${1:-}" == "--inside" ]]; then
  shift
  mounted "$@"
  exit
fi
# Within a root: the overlays are made over the root's folders before entering it.
if [[ "${1:-}" == "--inside-root" ]]; then
  shift
  root=$1 tmp=$2
  shift 2
  for d in usr etc var; do
    mount -t overlay overlay -o "lowerdir=$root/$d,upperdir=$tmp/$d/upper,workdir=$tmp/$d/work" "$root/$d"
  done
  mkdir -p "$root/run/package-test"
  mount --bind "$tmp" "$root/run/package-test"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  cp "$0" "$tmp/package-test.sh"
  debs=()
  for deb in "$@"; do debs+=("/run/package-test/debs/${deb##*/}"); done
  exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 \
    /bin/bash /run/package-test/package-test.sh --inside-chroot /run/package-test "${debs[@]}"
fi
if [[ "${1:-}" == "--inside-chroot" ]]; then
  shift
  inside "$@"
  exit
fi

# Checks one set on its own release; $root and $on_release say where that is.
test_set() {
  local set=$1 dir=build-deb/packages/$1 fail=0
  local debs=("$PWD/$dir"/*.deb)
  echo "packages: ${debs[*]##*/}"
  # lintian of the release: one informational tag is expected. The helper's X11 code copies
  # no buffers of a size the compiler can check, so nothing in it calls a fortified function.
  local lintian_rc=0 unexpected
  "${on_release[@]}" lintian --pedantic --display-info --tag-display-limit 0 --fail-on none "${debs[@]}" \
    2> >(grep -v 'running with root privileges' >&2) | tee "build-deb/lintian-$set.txt" || lintian_rc=$?
  unexpected=$(grep -Ev '^I: velm-gui-helper: hardening-no-fortify-functions ' "build-deb/lintian-$set.txt" |
    grep -E '^[A-Z]: ' || true)
  if ((lintian_rc)); then
    echo "FAILED: lintian could not check the packages (status $lintian_rc)"
    fail=1
  elif [[ -n $unexpected ]]; then
    echo "FAILED: lintian reports more than the expected tag"
    fail=1
  else
    echo "ok: lintian --pedantic ($("${on_release[@]}" lintian --version))"
  fi

  control() { dpkg-deb -f "$dir/$1" "$2"; }
  local status_deb helper_deb want
  status_deb=$(basename "$dir"/velm-status_*.deb)
  helper_deb=$(basename "$dir"/velm-gui-helper_*.deb)
  for want in libqt6widgets6 qt6-wayland libc6; do
    if ! control "$status_deb" Depends | grep -q "$want"; then
      echo "FAILED: velm-status does not depend on $want"
      fail=1
    fi
  done
  for want in libxcb1 libdeflate0 libc6; do
    if ! control "$helper_deb" Depends | grep -q "$want"; then
      echo "FAILED: velm-gui-helper does not depend on $want"
      fail=1
    fi
  done
  local suffix="~deb${set#debian}"
  for deb in "$status_deb" "$helper_deb"; do
    if [[ $(control "$deb" Version) != *"$suffix" ]]; then
      echo "FAILED: $deb's version $(control "$deb" Version) does not end in $suffix"
      fail=1
    fi
  done
  if ! dpkg-deb --ctrl-tarfile "$dir/$status_deb" | tar -xO ./conffiles |
    grep -qx /etc/xdg/autostart/velm-status.desktop; then
    echo "FAILED: the autostart entry is not a conffile"
    fail=1
  fi

  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIPPED: installing the packages needs root (a private mount namespace with overlays)"
    return "$fail"
  fi
  local tmp
  tmp=$(mktemp -d)
  for d in usr etc var; do mkdir -p "$tmp/$d/upper" "$tmp/$d/work"; done
  mkdir -p -m 700 "$tmp/run"
  if ! unshare --mount --propagation private --net -- mount -t overlay overlay \
    -o "lowerdir=$root/usr,upperdir=$tmp/usr/upper,workdir=$tmp/usr/work" "$root/usr" 2>/dev/null; then
    echo "SKIPPED: no overlay in private mount and network namespaces here, so the packages are not installed"
    rm -rf "$tmp"
    return "$fail"
  fi
  if [[ $root == / ]]; then
    unshare --mount --propagation private --net -- "$0" --inside "$tmp" "${debs[@]}" || fail=1
  else
    mkdir "$tmp/debs"
    cp "${debs[@]}" "$tmp/debs/"
    unshare --mount --propagation private --net -- "$0" --inside-root "$root" "$tmp" "${debs[@]}" || fail=1
  fi

  # Nothing of the packages stays in the view's /usr or /etc: every file there that the
  # system does not have itself, or a file of the system hidden, is something left behind.
  local f rel
  for d in usr etc; do
    while IFS= read -r -d '' f; do
      rel=${f#"$tmp/$d/upper"}
      if [[ -c $f ]]; then
        echo "FAILED: /$d$rel of the $set system was removed"
        fail=1
      elif [[ ! -e ${root%/}/$d$rel ]]; then
        echo "FAILED: left behind: /$d$rel"
        fail=1
      fi
    done < <(find "$tmp/$d/upper" ! -type d -print0)
  done
  if [[ -n ${VELM_KEEP_VIEW:-} ]]; then echo "view kept in $tmp"; else rm -rf "$tmp"; fi
  return "$fail"
}

sets=("$@")
if ((${#sets[@]} == 0)); then sets=(debian12 debian13); fi
start=$SECONDS
build_log=$(mktemp)
if ! scripts/package.sh "${sets[@]}" >"$build_log" 2>&1; then
  tail -n 60 "$build_log"
  echo "package test FAILED: the packages could not be built"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
echo "built in $((SECONDS - start)) s"

fail=0
for set in "${sets[@]}"; do
  echo "== $set"
  # What runs on the set's own release: this machine, or the Debian 13 root in a view.
  root=/
  on_release=()
  if [[ $set == debian13 ]]; then
    root=$(readlink -f "${VELM_ROOTS:-/var/cache/velm-roots}/trixie-build")
    on_release=(bwrap --bind "$root" / --tmpfs /tmp --bind "$PWD" "$PWD" --dev-bind /dev /dev --proc /proc
      --unshare-net --chdir "$PWD" --die-with-parent --)
  fi
  set_start=$SECONDS
  if ! test_set "$set"; then fail=1; fi
  echo "$set: $((SECONDS - set_start)) s"
done
echo "package test took $((SECONDS - start)) s"
if ((fail)); then
  echo "package test FAILED"
fi
exit "$fail"
