#!/usr/bin/env bash
# Configures and builds into build/ (the programs land in build/velmora2). With target names
# as arguments only those are built; without, everything including tests and benchmarks.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$here/build" -j"$jobs" --target "$@"
else
  cmake --build "$here/build" -j"$jobs"
fi
