#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
jobs=$(nproc 2>/dev/null || echo 2)
cd "$here/build"
# Many tests drive real programs through real audio stacks (ALSA's file plugin fed from a pipe,
# a private PipeWire, headless Chromium) on a machine that may be busy: a test that fails is run
# again, up to twice, and passes only if a whole run of it passes. Every failed run stays in the
# log with its output.
ctest --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:3
