#!/usr/bin/env bash
# Stops the recorder of this build's archive (its stop control is SIGTERM) and the
# demonstration source, if one runs.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root="$here/build/velmora2"
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet velmora2.service 2>/dev/null; then
  systemctl stop velmora2.service
fi
pid=$(cat "$root/Velcap2.lock" 2>/dev/null || true)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid" && echo "Recorder (process $pid) asked to stop."
fi
# The feed's watcher first, so that it does not start the feed again.
watch_pid=$(cat "$here/build/demo-home/feed-watch.pid" 2>/dev/null || true)
if [ -n "$watch_pid" ] && kill -0 "$watch_pid" 2>/dev/null; then
  kill -TERM "$watch_pid"
  rm -f "$here/build/demo-home/feed-watch.pid"
fi
# The demonstration's stand-in sound card for playback.
sink_pid=$(cat "$here/build/demo-home/paced-sink.pid" 2>/dev/null || true)
if [ -n "$sink_pid" ] && kill -0 "$sink_pid" 2>/dev/null; then
  kill -TERM "$sink_pid" && echo "Stand-in sound card (process $sink_pid) stopped."
  rm -f "$here/build/demo-home/paced-sink.pid"
fi
pkill -f "velmora-demo-feed $here/build/demo-home/programme.pcm" 2>/dev/null && echo "Demonstration source stopped."
exit 0
