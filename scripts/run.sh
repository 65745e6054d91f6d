#!/usr/bin/env bash
# Installs what is missing, builds, starts the recorder service through Velboot and opens the
# viewer on the same archive (build/velmora2).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
root="$here/build/velmora2"

echo "Starting the recorder (Velboot) in $root"
"$root/Velboot"
sleep 1
if [ -x "$root/Velmora2" ]; then
  echo "Opening the viewer"
  exec "$root/Velmora2"
else
  echo "The viewer is not built yet; the recorder is writing the archive under $root/logger1"
fi
