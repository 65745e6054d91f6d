#!/usr/bin/env bash
# The Debian packages as a station gets them: built with cpack (velmora2, what a headless logger
# needs, and velmora2-viewer, the Qt viewer), unpacked into a scratch root, every file checked
# in its place and in its package, the units verified and rated by systemd-analyze, and the
# unpacked recorder run as the velmora2 user on a file-plugin device until it has recorded a
# minute. With VELMORA_PACKAGE_REAL_INSTALL=1 (CI, a throwaway machine) the packages are also
# installed, removed and purged for real, maintainer scripts and all. (Under a real systemd:
# tests/installed/installed_test.sh.)
#
# usage: package_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "--- $*"; }

# One run at a time on this machine: the velmora2 user and the real install are shared.
exec 9>/tmp/velmora-package-test.lock
flock 9

tmp=$(mktemp -d /tmp/velmora-package-XXXXXX)
chmod 755 "$tmp"
recorder_pid=
feeder_pid=
created_user=0
# The installed recorders of this system: a container on this machine (the installed-system
# test boots one) runs recorders of the same path in a PID namespace of its own.
own_recorders() {
  local pid own
  own=$(readlink /proc/self/ns/pid)
  for pid in $(pidof /usr/lib/velmora2/Velcap2 2>/dev/null); do
    [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" = "$own" ] && echo "$pid"
  done
  return 0
}
cleanup() {
  [ -n "$recorder_pid" ] && kill -KILL "$recorder_pid" 2>/dev/null
  [ -n "$feeder_pid" ] && kill -KILL "$feeder_pid" 2>/dev/null
  wait 2>/dev/null
  if [ "$created_user" = 1 ]; then deluser --quiet velmora2 >/dev/null 2>&1; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

step "building the packages"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack failed"; exit 1; }
deb="$tmp/pkg/velmora2_${version}-${release}_amd64.deb"
viewer_deb="$tmp/pkg/velmora2-viewer_${version}-${release}_amd64.deb"
for f in "$deb" "$viewer_deb"; do
  [ -f "$f" ] || { ls "$tmp/pkg"; fail "no $f"; exit 1; }
done
echo "velmora2: $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB;" \
     "velmora2-viewer: $(stat -c %s "$viewer_deb") bytes, installed $(dpkg-deb -f "$viewer_deb" Installed-Size) KiB"

step "control fields and maintainer scripts"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libasound2 libavcodec libavformat libc6; do
  case "$depends" in *"$lib"*) ;; *) fail "velmora2's Depends lacks $lib: $depends" ;; esac
done
# A headless logger: no toolkit, no desktop.
for desktop in libqt libgtk libgl libegl libx11; do
  case "$depends" in *"$desktop"*) fail "velmora2 depends on $desktop: $depends" ;; esac
done
viewer_depends=$(dpkg-deb -f "$viewer_deb" Depends)
case "$viewer_depends" in
  "velmora2 (= ${version}-${release}),"*) ;;
  *) fail "velmora2-viewer does not depend on this velmora2 first: $viewer_depends" ;;
esac
case "$viewer_depends" in *libqt6widgets6*) ;; *) fail "velmora2-viewer's Depends lacks Qt: $viewer_depends" ;; esac
# It took the viewer over from the package that held everything.
for field in Replaces Breaks; do
  [ "$(dpkg-deb -f "$viewer_deb" $field)" = "velmora2 (<< 2.03-2)" ] ||
    fail "velmora2-viewer $field: $(dpkg-deb -f "$viewer_deb" $field)"
done
dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/velmora2/velmora2.conf ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "$script missing or not executable"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
  # Both services alike (the web service's links were left behind on purge before).
  grep -q velmora2-web.service "$tmp/control/$script" || fail "$script does not handle velmora2-web.service"
done
dpkg-deb -e "$viewer_deb" "$tmp/viewer-control"
for f in conffiles postinst prerm postrm; do
  [ ! -e "$tmp/viewer-control/$f" ] || fail "velmora2-viewer has $f"
done

step "every file in its place, in its package"
root="$tmp/root"
dpkg -x "$deb" "$root"
dpkg -x "$viewer_deb" "$root"
lib="$root/usr/lib/velmora2"
# The viewer's package holds the viewer, its link, desktop entry, icon and manual page, and
# its copyright and changelog; nothing of it is in velmora2.
dpkg-deb -c "$viewer_deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort > "$tmp/viewer-files"
cat > "$tmp/viewer-expected" <<FILES
usr/bin/Velmora2
usr/lib/velmora2/Velmora2
usr/share/applications/velmora2.desktop
usr/share/doc/velmora2-viewer/changelog.Debian.gz
usr/share/doc/velmora2-viewer/copyright
usr/share/icons/hicolor/scalable/apps/velmora2.svg
usr/share/man/man1/Velmora2.1.gz
FILES
diff "$tmp/viewer-expected" "$tmp/viewer-files" >&2 || fail "velmora2-viewer holds other files than the viewer's"
if grep -qE 'Velmora2$|Velmora2\.1\.gz|\.desktop$|/icons/' <<<"$(dpkg-deb -c "$deb")"; then
  fail "velmora2 holds the viewer's files: $(dpkg-deb -c "$deb" | grep -E 'Velmora2$|Velmora2\.1|desktop|icons')"
fi
for f in etc/velmora2/velmora2.conf usr/lib/velmora2/Velcap2 usr/lib/velmora2/Velboot \
         usr/lib/velmora2/Velmora2 usr/lib/velmora2/timecall44k1.raw \
         usr/lib/velmora2/velmora2.installed usr/lib/systemd/system/velmora2.service \
         usr/share/applications/velmora2.desktop \
         usr/share/icons/hicolor/scalable/apps/velmora2.svg \
         usr/share/doc/velmora2/README.md usr/share/doc/velmora2/recorder.md \
         usr/share/doc/velmora2/copyright usr/share/doc/velmora2/changelog.Debian.gz \
         usr/share/lintian/overrides/velmora2 \
         usr/share/man/man8/Velcap2.8.gz usr/share/man/man8/Velboot.8.gz \
         usr/share/man/man1/Velmora2.1.gz usr/share/man/man5/velmora2.conf.5.gz \
         usr/lib/velmora2/velmora2ctl usr/lib/velmora2/velmora2-web usr/bin/velmora2ctl \
         usr/lib/systemd/system/velmora2-web.service usr/share/man/man1/velmora2ctl.1.gz \
         usr/share/man/man8/velmora2-web.8.gz usr/share/doc/velmora2-viewer/copyright \
         usr/share/doc/velmora2-viewer/changelog.Debian.gz; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
# Every program the build makes, and every manual page of man/, is shipped.
for program in "$build"/velmora2/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  [ -x "$lib/$(basename "$program")" ] || fail "program $(basename "$program") not installed"
done
for unit in "$source"/packaging/*.service; do
  name=$(basename "$unit")
  [ -f "$root/usr/lib/systemd/system/$name" ] || fail "unit $name not installed"
  if grep -q '@VELMORA_PROGRAM_DIR@' "$root/usr/lib/systemd/system/$name"; then
    fail "unit $name still names @VELMORA_PROGRAM_DIR@"
  fi
done
for page in "$source"/man/*.[1-8]; do
  name=$(basename "$page")
  [ -f "$root/usr/share/man/man${name##*.}/$name.gz" ] || fail "manual page $name not installed"
done
# Nothing lies outside the places the FHS gives a package; no archive file is shipped.
(cd "$root" && find . -type f -o -type l) | sed 's|^\./||' | while read -r f; do
  case "$f" in
    etc/velmora2/*|usr/bin/*|usr/lib/velmora2/*|usr/lib/systemd/system/*|\
    usr/share/applications/*|usr/share/icons/hicolor/*|usr/share/doc/velmora2/*|usr/share/man/man?/*|\
    usr/share/doc/velmora2-viewer/*|usr/share/lintian/overrides/velmora2) ;;
    *) echo "FAIL: unexpected /$f" >&2; exit 1 ;;
  esac
  case "$f" in *logger*|*registry*|*.sock|*.lock) echo "FAIL: archive file /$f shipped" >&2; exit 1 ;; esac
done || failures=$((failures + 1))
# The copyright in the machine-readable format, every file under the project's own terms; the
# changelog's newest entry is this version.
copyright="$root/usr/share/doc/velmora2/copyright"
[ "$(head -1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] \
  || fail "copyright is not in the machine-readable format: $(head -1 "$copyright")"
grep -qx 'Files: \*' "$copyright" && grep -qx ' All rights reserved.*' "$copyright" \
  || fail "copyright lacks the Files: * paragraph with its terms"
for package in velmora2 velmora2-viewer; do
  newest=$(gzip -dc "$root/usr/share/doc/$package/changelog.Debian.gz" | head -1)
  case "$newest" in
    "velmora2 (${version}-${release}) "*) ;;
    *) fail "$package: changelog's newest entry is not ${version}-${release}: $newest" ;;
  esac
  cmp -s "$root/usr/share/doc/$package/copyright" "$source/packaging/debian/copyright" ||
    fail "$package: copyright is not packaging/debian/copyright"
done
[ "$(readlink "$root/usr/bin/Velmora2")" = ../lib/velmora2/Velmora2 ] || fail "/usr/bin/Velmora2 is not the link into /usr/lib/velmora2"
[ -x "$root/usr/bin/Velmora2" ] || fail "/usr/bin/Velmora2 does not resolve"
grep -qx 'archive = /var/lib/velmora2' "$root/etc/velmora2/velmora2.conf" || fail "the configuration does not name /var/lib/velmora2"
grep -qx 'Exec=Velmora2' "$root/usr/share/applications/velmora2.desktop" || fail "desktop entry Exec"
if grep -q '/' <(grep -E '^(Exec|Icon)=' "$root/usr/share/applications/velmora2.desktop"); then
  fail "the desktop entry names a path"
fi
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/velmora2.desktop" || fail "desktop entry invalid"
fi
for f in "$lib"/Velcap2 "$lib"/Velboot "$lib"/Velmora2 "$lib"/velmora2ctl "$lib"/velmora2-web; do
  if grep -q '\.debug_info' <<<"$(readelf -S "$f")"; then fail "$(basename "$f") is not stripped"; fi
  # Debian's hardening: BIND_NOW (with relro), FORTIFY's checked functions, the stack protector.
  grep -q 'FLAGS.*BIND_NOW' <<<"$(readelf -d "$f")" || fail "$(basename "$f") is not linked with BIND_NOW"
  grep -q GNU_RELRO <<<"$(readelf -lW "$f")" || fail "$(basename "$f") has no RELRO"
  symbols=$(nm -D "$f")
  grep -q '__[a-z_]*_chk@' <<<"$symbols" || fail "$(basename "$f") calls no fortified function"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$(basename "$f") has no stack protector"
done
"$lib/Velcap2" --help | tr '\n' ' ' | grep -q "This is the installed program in $lib" \
  || fail "the unpacked recorder does not know it is installed (the install's mark)"
[ "$("$lib/Velcap2" --version)" = "Velcap2 $version" ] || fail "Velcap2 --version"
# Started through its link on the PATH, the viewer still finds its own directory (the voice file).
"$root/usr/bin/Velmora2" --help | tr '\n' ' ' | grep -q "This is the installed program in $lib" \
  || fail "/usr/bin/Velmora2 does not run from /usr/lib/velmora2"

step "lintian"
if command -v lintian >/dev/null; then
  # Errors and warnings fail; what does not apply to this package is overridden, with the
  # reason, in packaging/debian/velmora2.lintian-overrides.
  # Informational tags are shown; the hardening ones (lintian's hardening-no-bindnow,
  # hardening-no-fortify-functions) fail like a warning.
  said=$(lintian --fail-on error,warning --display-info "$deb" "$viewer_deb" 2>&1); status=$?
  said=$(echo "$said" | grep -v 'running with root privileges')
  echo "$said" | grep '^[EWI]:' || true
  [ "$status" = 0 ] || fail "lintian: $said"
  if echo "$said" | grep -q 'hardening-'; then fail "lintian: $(echo "$said" | grep hardening-)"; fi
else
  echo "skipped: no lintian"
fi

step "the unit"
unit="$root/usr/lib/systemd/system/velmora2.service"
grep -qx 'ExecStart=/usr/lib/velmora2/Velcap2' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'StateDirectory=velmora2' "$unit" || fail "no StateDirectory"
# Every unit verified as installed, with the programs where this scratch root has them and the
# manual pages its Documentation= names.
mkdir -p "$tmp/unit"
for installed in "$root"/usr/lib/systemd/system/*.service; do
  name=$(basename "$installed")
  sed "s|^ExecStart=/usr/lib/velmora2/|ExecStart=$lib/|" "$installed" > "$tmp/unit/$name"
  MANPATH="$root/usr/share/man" systemd-analyze verify "$tmp/unit/$name" || fail "systemd-analyze verify $name"
done
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for velmora2.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 3.0) }' || fail "exposure $exposure above 3.0"
# The further loggers' templates, as instances: a card's keeps the recorder's sandbox, a
# stream's has the network and no devices; both stay at or below 2.0.
for template in velmora2@ velmora2-stream@; do
  [ -f "$root/usr/lib/systemd/system/$template.service" ] || fail "no $template.service"
  cp "$root/usr/lib/systemd/system/$template.service" "$tmp/unit/${template}2.service"
  grep -qx 'ExecStart=/usr/lib/velmora2/Velcap2 --logger %i' "$tmp/unit/${template}2.service" ||
    fail "$template ExecStart: $(grep ExecStart "$tmp/unit/${template}2.service")"
  e=$(systemd-analyze security --offline=true "$tmp/unit/${template}2.service" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security ${template}2: exposure $e"
  awk -v e="$e" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "${template}2 exposure $e above 2.0"
done
grep -qx 'PrivateNetwork=yes' "$root/usr/lib/systemd/system/velmora2@.service" || fail "a card logger must keep PrivateNetwork"
grep -q '^RestrictAddressFamilies=.*AF_INET' "$root/usr/lib/systemd/system/velmora2-stream@.service" || fail "a stream logger must reach the network"

step "the unpacked recorder records as the velmora2 user"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: not root, cannot run as velmora2"
else
  if ! getent passwd velmora2 >/dev/null; then
    adduser --quiet --system --group --home /nonexistent --no-create-home velmora2 >/dev/null && created_user=1
    adduser --quiet velmora2 audio >/dev/null
  fi
  home="$tmp/home"
  mkdir -p "$home" "$tmp/run"
  chown velmora2 "$tmp/run"
  mkfifo "$home/capture.fifo"
  cat > "$home/.asoundrc" <<ASOUND
pcm.velmora_test {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "$home/capture.fifo"
  format "raw"
}
ASOUND
  # The configuration names the file-plugin device; ALSA's "default" is left as it is.
  cat > "$tmp/test.conf" <<CONF
archive = $tmp/run/archive
device = velmora_test
CONF
  chmod -R a+rX "$home" "$tmp/test.conf"
  # 65 seconds of noise, fed through the pipe as fast as the recorder takes it: the capture's
  # pace check (which refuses audio much faster than real time) is off for this run.
  head -c $((65 * 88200)) /dev/urandom > "$home/noise.raw"
  setpriv --reuid=velmora2 --regid=velmora2 --init-groups -- \
    env -i HOME="$home" PATH=/usr/bin:/bin VELMORA2_NO_SYSTEMD=1 VELMORA2_CAPTURE_PACE=off \
    "$lib/Velcap2" --config "$tmp/test.conf" </dev/null >/dev/null 2>"$tmp/recorder.log" &
  recorder_pid=$!
  # The test holds the pipe open (read and write, so that opening does not wait): the device
  # sees no end of the stream until the recorder has been stopped.
  exec 8<>"$home/capture.fifo"
  cat "$home/noise.raw" >&8 </dev/null 2>/dev/null &
  feeder_pid=$!
  archive="$tmp/run/archive"
  for _ in $(seq 600); do
    [ -f "$archive/logger1/0/0/1.pkm" ] && break
    sleep 0.1
  done
  [ -f "$archive/logger1/0/0/1.pkm" ] || fail "no minute recorded in 60 s: $(cat "$tmp/recorder.log")"
  kill -TERM "$recorder_pid"
  sleep 0.2
  kill -KILL "$feeder_pid" 2>/dev/null; wait "$feeder_pid" 2>/dev/null; feeder_pid=
  exec 8>&-
  wait "$recorder_pid"; status=$?; recorder_pid=
  [ "$status" = 0 ] || fail "recorder exit status $status: $(cat "$tmp/recorder.log")"
  minute="$archive/logger1/0/0/0.wma"
  [ "$(stat -c %U "$minute" 2>/dev/null)" = velmora2 ] || fail "minute file not written by velmora2"
  [ "$(stat -c %a "$minute" 2>/dev/null)" = 644 ] || fail "minute file not readable by all: $(stat -c %a "$minute")"
  [ "$(stat -c %a "$archive" 2>/dev/null)" = 755 ] || fail "archive not readable by all"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$minute")
  awk -v d="$duration" 'BEGIN { exit !(d > 59.9 && d < 60.2) }' || fail "minute lasts $duration s"
fi

step "every system call of a recording lies inside the unit's filter"
# Expands a system call group (@name) to its calls, groups within it included.
expand_calls() {
  systemd-analyze syscall-filter "$1" | sed '1d' | grep -v '#' | tr -d ' ' | grep -v '^$' |
    while read -r call; do
      case "$call" in @*) expand_calls "$call" ;; *) echo "$call" ;; esac
    done
}
if ! command -v strace >/dev/null; then
  echo "skipped: no strace"
elif [ "$(id -u)" != 0 ]; then
  echo "skipped: not root"
else
  : > "$tmp/allowed"; : > "$tmp/denied"
  sed -n 's/^SystemCallFilter=//p' "$unit" | while read -r line; do
    case "$line" in
      "~"*) for g in ${line#\~}; do expand_calls "$g"; done >> "$tmp/denied" ;;
      *) for g in $line; do expand_calls "$g"; done >> "$tmp/allowed" ;;
    esac
  done
  sort -u -o "$tmp/allowed" "$tmp/allowed"; sort -u -o "$tmp/denied" "$tmp/denied"
  rm -rf "$tmp/run/archive"
  exec 8<>"$home/capture.fifo"
  cat "$home/noise.raw" >&8 </dev/null 2>/dev/null &
  feeder_pid=$!
  strace -f -qq -o "$tmp/trace" env -i HOME="$home" PATH=/usr/bin:/bin VELMORA2_NO_SYSTEMD=1 VELMORA2_CAPTURE_PACE=off \
    "$lib/Velcap2" --config "$tmp/test.conf" </dev/null >/dev/null 2>"$tmp/traced.log" 8>&- &
  recorder_pid=$!
  for _ in $(seq 600); do
    [ -f "$archive/logger1/0/0/1.pkm" ] && break
    sleep 0.1
  done
  [ -f "$archive/logger1/0/0/1.pkm" ] || fail "the traced recorder recorded no minute: $(cat "$tmp/traced.log")"
  pkill -TERM -x Velcap2 -P "$recorder_pid" 2>/dev/null || kill -TERM "$recorder_pid"
  sleep 0.2
  # The end of the stream lets a device waiting in a read of the pipe out.
  kill -KILL "$feeder_pid" 2>/dev/null; wait "$feeder_pid" 2>/dev/null; feeder_pid=
  exec 8>&-
  wait "$recorder_pid" 2>/dev/null; recorder_pid=
  sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$tmp/trace" | sort -u > "$tmp/used"
  [ -s "$tmp/used" ] || fail "strace recorded no system call"
  outside=$(comm -23 "$tmp/used" "$tmp/allowed" | tr '\n' ' ')
  denied=$(comm -12 "$tmp/used" "$tmp/denied" | tr '\n' ' ')
  [ -z "$outside" ] || fail "system calls outside the unit's allow list: $outside"
  [ -z "$denied" ] || fail "system calls the unit denies: $denied"
  echo "$(wc -l < "$tmp/used") different system calls, all allowed"
fi

step "installed for real, removed and purged"
if [ "${VELMORA_PACKAGE_REAL_INSTALL:-0}" != 1 ]; then
  echo "skipped: set VELMORA_PACKAGE_REAL_INSTALL=1 on a throwaway machine (CI does)"
elif [ "$(id -u)" != 0 ] || dpkg -s velmora2 >/dev/null 2>&1 || dpkg -s velmora2-viewer >/dev/null 2>&1; then
  echo "skipped: not root, or velmora2 is installed on this machine already"
else
  [ "$created_user" = 1 ] && { deluser --quiet velmora2 >/dev/null 2>&1; created_user=0; }
  had_archive=0; [ -e /var/lib/velmora2 ] && had_archive=1
  flock /tmp/velmora-apt.lock dpkg -i "$deb" "$viewer_deb" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "dpkg -i"; }
  id -nG velmora2 | grep -qw audio || fail "velmora2 not in the audio group"
  [ "$(stat -c %U:%a /var/lib/velmora2)" = velmora2:755 ] || fail "/var/lib/velmora2: $(stat -c %U:%a /var/lib/velmora2)"
  [ -L /etc/systemd/system/multi-user.target.wants/velmora2.service ] || fail "the service is not enabled"
  [ ! -e /etc/systemd/system/multi-user.target.wants/velmora2-web.service ] || fail "the package enabled the web service"
  grep -q "systemctl enable --now velmora2-web" "$tmp/install.log" || fail "the install does not say how to enable the web service"
  # The station enables the web service (systemctl makes the links without a running systemd).
  systemctl enable velmora2-web.service >/dev/null 2>&1 || fail "systemctl enable velmora2-web"
  dpkg-query -W -f='${Conffiles}' velmora2 | grep -q /etc/velmora2/velmora2.conf || fail "not a conffile"
  # The installed programs read the system configuration: a mistake in it is told with its line.
  cp /etc/velmora2/velmora2.conf "$tmp/kept.conf"
  echo "archiv = /typo" >> /etc/velmora2/velmora2.conf
  line=$(wc -l < /etc/velmora2/velmora2.conf)
  /usr/lib/velmora2/Velcap2 2>"$tmp/typo.log"; status=$?
  [ "$status" = 2 ] || fail "a mistake in the system configuration gave status $status"
  grep -q "^Velcap2: /etc/velmora2/velmora2.conf:$line: unknown key \"archiv\"" "$tmp/typo.log" \
    || fail "the installed recorder did not read the system configuration: $(cat "$tmp/typo.log")"
  cp "$tmp/kept.conf" /etc/velmora2/velmora2.conf
  # Without systemd the installed starter starts the installed recorder on the configured archive;
  # removing the package stops it.
  setpriv --reuid=velmora2 --regid=velmora2 --init-groups -- env -i PATH=/usr/bin:/bin \
    /usr/lib/velmora2/Velboot || fail "Velboot"
  for _ in $(seq 200); do [ -S /var/lib/velmora2/Velmora2.sock ] && break; sleep 0.1; done
  [ -S /var/lib/velmora2/Velmora2.sock ] || fail "the installed service did not start on /var/lib/velmora2"
  touch /var/lib/velmora2/recording.wma
  flock /tmp/velmora-apt.lock dpkg -r velmora2-viewer velmora2 >"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log"; fail "dpkg -r"; }
  [ -f /var/lib/velmora2/recording.wma ] || fail "removal deleted the archive"
  for _ in $(seq 100); do [ -n "$(own_recorders)" ] || break; sleep 0.1; done
  if [ -n "$(own_recorders)" ]; then
    fail "removal left the recorder running"
    kill -KILL $(own_recorders)
  fi
  grep -q "archive in /var/lib/velmora2" "$tmp/remove.log" || fail "removal does not say where the archive is"
  flock /tmp/velmora-apt.lock dpkg -P velmora2-viewer velmora2 >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "dpkg -P"; }
  [ -f /var/lib/velmora2/recording.wma ] || fail "purge deleted the archive"
  grep -q "archive in /var/lib/velmora2 is kept" "$tmp/purge.log" || fail "purge does not say where the archive is"
  [ ! -e /etc/velmora2/velmora2.conf ] || fail "purge left the configuration"
  # Nothing of either unit is left: no enable link, no mask.
  left=$(find /etc/systemd/system -name 'velmora2*' 2>/dev/null)
  [ -z "$left" ] || fail "purge left units enabled or masked: $left"
  [ "$had_archive" = 1 ] || rm -rf /var/lib/velmora2
  deluser --quiet velmora2 >/dev/null 2>&1
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
