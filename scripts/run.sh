#!/usr/bin/env bash
# Installs what is missing, builds, starts the recorder service through Velboot and opens the
# viewer on the same archive (build/velmora2).
#
# On a machine without a capture device it offers a demonstration source instead: a generated
# programme fed to the recorder at real-time pace through ALSA's file plugin and a named pipe,
# so the archive grows as it would from a sound card. VELMORA_DEMO=1 chooses the demonstration
# without asking, VELMORA_DEMO=0 refuses it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" Velcap2 Velboot Velmora2 timecall_voice velmora-demo-feed
root="$here/build/velmora2"
demo_home="$here/build/demo-home"

have_capture() {
  arecord -q -D default -f S16_LE -r 44100 -c 1 -d 1 -t raw /dev/null >/dev/null 2>&1
}

recorder_env=()
if have_capture && [ "${VELMORA_DEMO:-}" != 1 ]; then
  echo "Recording from the sound card's default capture device."
else
  [ "${VELMORA_DEMO:-}" = 1 ] || echo "No sound card capture device was found on this machine."
  answer=${VELMORA_DEMO:-}
  if [ -z "$answer" ]; then
    if [ -t 0 ]; then
      read -r -p "Record a demonstration programme instead? [Y/n] " reply || reply=
      case "$reply" in [nN]*) answer=0 ;; *) answer=1 ;; esac
    else
      answer=1
    fi
  fi
  if [ "$answer" = 1 ]; then
    mkdir -p "$demo_home"
    pipe="$demo_home/programme.pcm"
    [ -p "$pipe" ] || { rm -f "$pipe"; mkfifo "$pipe"; }
    cat > "$demo_home/.asoundrc" <<ASOUND
# The recorder's capture input for the demonstration: what velmora-demo-feed writes into
# the pipe, at 88,200 bytes a second. Playback goes nowhere.
pcm.!default {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "$pipe"
  format "raw"
}
ASOUND
    # The feed is watched: if it ends or dies, it is started again after 2 s, so that the
    # recorder never waits long for its input. The watcher holds the pipe open for writing
    # itself, so that between two feeds the recorder sees a source that pauses (and says so)
    # rather than the end of its input. The watcher's id is kept for scripts/stop.sh.
    watch_pid_file="$demo_home/feed-watch.pid"
    watch_pid=$(cat "$watch_pid_file" 2>/dev/null || true)
    if [ -z "$watch_pid" ] || ! kill -0 "$watch_pid" 2>/dev/null; then
      feed="$here/build/tools/velmora-demo-feed"
      log="$demo_home/feed.log"
      nohup bash -c '
        exec 3<>"$2"
        while :; do
          "$1" "$2"
          status=$?
          echo "$(date "+%F %T") demonstration feed ended (status $status); starting it again in 2 s"
          sleep 2
        done' velmora-demo-feed-watch "$feed" "$pipe" >>"$log" 2>&1 </dev/null &
      echo $! > "$watch_pid_file"
      echo "Demonstration source started and watched (log: $log)."
    fi
    # The demonstration recorder runs as a detached program with its own ALSA set-up.
    recorder_env=(env HOME="$demo_home" VELMORA2_NO_SYSTEMD=1)
  else
    echo "The recorder will run and record nothing until a capture device appears."
  fi
fi

echo "Starting the recorder service (Velboot) on the archive $root"
"${recorder_env[@]}" "$root/Velboot"
sleep 1
if [ -f "$root/Velcap2.lock" ] && kill -0 "$(cat "$root/Velcap2.lock" 2>/dev/null)" 2>/dev/null; then
  echo "The recorder is running (process $(cat "$root/Velcap2.lock")). Stop it with scripts/stop.sh."
else
  echo "The recorder did not start; see doc/recorder.md." >&2
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "There is no desktop session here, so the viewer cannot open a window."
  echo "The archive grows under $root/logger1; open it from a desktop with $root/Velmora2."
  exit 0
fi
echo "Opening the viewer."
exec "$root/Velmora2"
