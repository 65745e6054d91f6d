#!/usr/bin/env bash
# Installs what is missing, builds, starts the recorder service through Velboot and opens the
# viewer on the same archive (build/velmora2).
#
# On a machine without a capture device it offers a demonstration source instead: a generated
# programme fed to the recorder at real-time pace through ALSA's file plugin and a named pipe,
# so the archive grows as it would from a sound card. VELMORA_DEMO=1 chooses the demonstration
# without asking, VELMORA_DEMO=0 refuses it.
#
# On a machine without a playback device the viewer plays into a stand-in sound card
# (velmora-paced-sink) that takes the audio at a card's pace and keeps the latest playing as a
# WAV file, so that playing looks and runs as it would on a desk. VELMORA_PACED_SINK=1 uses it
# even where a card plays, VELMORA_PACED_SINK=0 never.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" Velcap2 Velboot Velmora2 timecall_voice velmora-demo-feed \
  velmora-paced-sink
root="$here/build/velmora2"
demo_home="$here/build/demo-home"

have_capture() {
  arecord -q -D default -f S16_LE -r 44100 -c 1 -d 1 -t raw /dev/null >/dev/null 2>&1
}

# Whether ALSA's default device opens for the viewer's playback format (nothing is played).
have_playback() {
  aplay -q -D default -f S16_LE -r 44100 -c 2 -t raw /dev/null >/dev/null 2>&1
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
viewer_env=()
if [ "${VELMORA_PACED_SINK:-}" = 1 ] || { [ "${VELMORA_PACED_SINK:-}" != 0 ] && ! have_playback; }; then
  # ALSA's configuration for the viewer alone: its own, then (hooks run last) a "default" that
  # is the file plugin writing into the sink's pipe.
  alsa_conf=/usr/share/alsa/alsa.conf
  mkdir -p "$demo_home"
  playback_pipe="$demo_home/playback.pcm"
  played="$demo_home/played.wav"
  cat > "$demo_home/playback.asoundrc" <<ASOUND
# The viewer's playback for the demonstration: into the pipe that velmora-paced-sink empties at
# a sound card's pace (176,400 bytes a second).
pcm.!default {
  type file
  slave.pcm "null"
  file "$playback_pipe"
  format "raw"
}
ASOUND
  printf '@hooks [ { func load files [ "%s" ] errors false } ]\n' \
    "$demo_home/playback.asoundrc" > "$demo_home/playback-hook.conf"
  sink_pid_file="$demo_home/paced-sink.pid"
  sink_pid=$(cat "$sink_pid_file" 2>/dev/null || true)
  if [ -z "$sink_pid" ] || ! kill -0 "$sink_pid" 2>/dev/null; then
    nohup "$here/build/tools/velmora-paced-sink" "$playback_pipe" "$played" \
      >>"$demo_home/paced-sink.log" 2>&1 </dev/null &
    echo $! > "$sink_pid_file"
  fi
  # The sink holds the pipe open before the viewer's device opens it, or that open would wait.
  for _ in 1 2 3 4 5 6 7 8 9 10; do [ -p "$playback_pipe" ] && break; sleep 0.1; done
  sleep 0.2
  if kill -0 "$(cat "$sink_pid_file")" 2>/dev/null; then
    [ "${VELMORA_PACED_SINK:-}" = 1 ] || echo "No sound card playback device was found on this machine."
    echo "The viewer plays into a stand-in sound card that takes the sound at a card's pace;"
    echo "nothing is heard. Each time the Player is switched on, what it plays is kept in"
    echo "$played (up to 10 minutes). Stop it with scripts/stop.sh."
    viewer_env=(env ALSA_CONFIG_PATH="$alsa_conf:$demo_home/playback-hook.conf")
  else
    echo "The stand-in sound card did not start (see $demo_home/paced-sink.log): the viewer" >&2
    echo "will say that it cannot play." >&2
  fi
fi

echo "Opening the viewer."
exec "${viewer_env[@]}" "$root/Velmora2"
