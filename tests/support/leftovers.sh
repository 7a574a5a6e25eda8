#!/bin/sh
# The suite's last test: lists every process still using a folder that one of
# the run's tests made (the list that leftovers.cpp keeps), as its runtime
# folder (XDG_RUNTIME_DIR) or working folder, fails if there is one, and ends
# them. Other runs' folders are not on the list.
#   leftovers.sh LIST
list=$1
[ -s "$list" ] || exit 0
found=
for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" = "$$" ] && continue
    runtime=$( { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | sed -n 's/^XDG_RUNTIME_DIR=//p')
    cwd=$(readlink "$proc/cwd" 2>/dev/null)
    for use in "$runtime" "$cwd"; do
        folder=$(printf '%s\n' "$use" | sed -n 's|^\(.*/velm-test-[^/]*\).*|\1|p')
        [ -n "$folder" ] && grep -qxF "$folder" "$list" || continue
        user=$(stat -c %U "$proc" 2>/dev/null)
        echo "left running: $pid $user $( { tr '\0' ' ' <"$proc/cmdline"; } 2>/dev/null)(in $folder)"
        found="$found $pid"
        break
    done
done
[ -z "$found" ] && exit 0
kill -TERM $found 2>/dev/null
sleep 2
kill -KILL $found 2>/dev/null
exit 1
