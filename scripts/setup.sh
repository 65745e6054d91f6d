#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the programs and the tests need, when they are
# missing. Nothing is fetched from anywhere but the distribution's own package archive.
set -euo pipefail

packages=(
  cmake g++ pkg-config make
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  libasound2-dev alsa-utils
  qt6-base-dev libgl-dev fonts-liberation2
  googletest libgtest-dev libgmock-dev
  espeak-ng sox
  xvfb xauth xdotool imagemagick
  valgrind procps
  dpkg-dev fakeroot systemd adduser lintian
  debootstrap systemd-container
  dosfstools mtools mediainfo desktop-file-utils strace
  libcpp-httplib-dev libcrypt-dev chromium python3
  libebur128-dev
  icecast2
  libssl-dev
  pipewire wireplumber pipewire-pulse pipewire-alsa pulseaudio-utils dbus
  clang libclang-rt-14-dev
  rclone openssh-server openssh-client prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
