#!/usr/bin/env bash
# Configures and builds into build/ (the programs land in build/velmora2). With target names
# as arguments only those are built; without, everything including tests and benchmarks.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# VELMORA_BUILD_JOBS caps the jobs (several builds sharing one machine).
jobs=${VELMORA_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
# A compiler of the viewer's tests takes about half a gigabyte: on a machine whose memory is
# already taken (other builds running beside this one) as many jobs as cores would push the
# build into thrashing, so no more jobs than free memory holds at 800 MB each.
avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
if [ "${avail_kb:-0}" -gt 0 ]; then
  fit=$((avail_kb / 800000))
  [ "$fit" -ge 1 ] || fit=1
  [ "$fit" -ge "$jobs" ] || jobs=$fit
fi
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$here/build" -j"$jobs" --target "$@"
else
  cmake --build "$here/build" -j"$jobs"
fi
