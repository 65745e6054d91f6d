#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
jobs=$(nproc 2>/dev/null || echo 2)
cd "$here/build"
ctest --output-on-failure -j"$jobs" --timeout 600
