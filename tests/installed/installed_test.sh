#!/usr/bin/env bash
# The packages on a real systemd: a Debian 12 container booted with systemd-nspawn, its ALSA
# `default` a file-plugin device fed by a tone service, velmora2 built here with cpack and
# installed in it as a station installs it. Checked there: the service's start and its
# STATUS= line, the journal's priorities, the watchdog (a stopped recorder is restarted), a
# clean stop, three minutes recorded without a break, velmora2-web under its dynamic user, the
# Recorder lamp's answer (the service's socket, as the viewer asks it) and velmora2ctl as a user
# of the audio group, an upgrade (both services running after it, the conffile kept), removal
# and purge (nothing left enabled).
#
# The bootstrap (debootstrap from the mirror apt uses here, with the packages' dependencies) is
# cached in $VELMORA_TEST_CACHE (default /var/cache/velmora2-test), keyed by what it holds; each
# run boots an overlay of it and throws the overlay away. Runs only as root with
# VELMORA_INSTALLED_TEST=1 (CI sets it) and where systemd-nspawn can boot a container; otherwise
# it says why and exits 77 (skipped).
#
# usage: installed_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
SKIP=77
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "--- $(date -u +%H:%M:%S) $*"; }
skip() { echo "skipped: $*"; exit $SKIP; }

if [ "${VELMORA_INSTALLED_TEST:-0}" != 1 ]; then
  skip "set VELMORA_INSTALLED_TEST=1 to boot a Debian container and install the packages in it (CI does)"
fi
[ "$(id -u)" = 0 ] || skip "not root: systemd-nspawn needs root"
for tool in systemd-nspawn debootstrap nsenter cpack ffprobe ffmpeg; do
  command -v "$tool" >/dev/null || skip "no $tool here (scripts/setup.sh installs it)"
done

# The whole test ends within this time, whatever hangs: every command in the container has its
# own timeout as well.
budget=${VELMORA_INSTALLED_TEST_BUDGET:-1500}
started=$(date +%s)
cache=${VELMORA_TEST_CACHE:-/var/cache/velmora2-test}
tmp=$(mktemp -d /tmp/velmora-installed-XXXXXX)
chmod 755 "$tmp"
nspawn_pid=
leader=
mounted=0
timer_pid=

# Ends the container (a clean power-off, then every process left in it), unmounts the overlay
# and removes the scratch directory.
cleanup() {
  trap - EXIT INT TERM
  [ -n "$timer_pid" ] && kill "$timer_pid" 2>/dev/null
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null  # nspawn halts the container (SIGRTMIN+4 to its init)
    for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "the container did not halt in 30 s: killed" >&2
      kill_container
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null
  fi
  kill_container
  if [ "$mounted" = 1 ]; then
    umount "$tmp/root" 2>/dev/null || umount -l "$tmp/root"
  fi
  rm -rf "$tmp"
}
# Every process in the container's PID namespace.
kill_container() {
  [ -n "$leader" ] || return 0
  local ns pid
  ns=$(readlink "/proc/$leader/ns/pid" 2>/dev/null) || return 0
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" = "$ns" ] && kill -KILL "$pid" 2>/dev/null
  done
  return 0
}
trap cleanup EXIT
trap 'echo "stopped by a signal" >&2; exit 1' INT TERM
# The timer ends the test only when its sleep ran out. Stopped, it takes its sleep with it: a
# sleep left behind would hold the test's output open, and ctest waits for that until it ends.
(
  trap 'kill "$sleep_pid" 2>/dev/null; exit 0' TERM
  sleep "$budget" </dev/null >/dev/null 2>&1 &
  sleep_pid=$!
  if wait "$sleep_pid"; then
    echo "FAIL: the test ran out of its $budget s" >&2
    kill -TERM $$
  fi
) &
timer_pid=$!

# A command in the container as root (or as the user given with `as USER`), with a timeout:
#   [T=seconds] inside command...
inside() {
  timeout -k 5 "${T:-60}" nsenter -t "$leader" -a -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TZ=UTC SYSTEMD_PAGER= \
    SYSTEMD_COLORS=0 "$@"
}
as() {
  local user=$1
  shift
  inside runuser -u "$user" -- "$@"
}
# Polls a condition (a shell snippet run in the container) until it holds or the time is up.
wait_in() {
  local seconds=$1 condition=$2 i
  for i in $(seq $((seconds * 5))); do
    T=10 inside sh -c "$condition" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
prop() { T=10 inside systemctl show -p "$2" --value "$1"; }

# ---- The packages ------------------------------------------------------------------------
step "building the packages (release as built, and a later one for the upgrade)"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
later=$((release + 1))
(cd "$build" && timeout 600 cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack"; exit 1; }
(cd "$build" && timeout 600 cpack -G DEB -B "$tmp/pkg-later" -D CPACK_DEBIAN_PACKAGE_RELEASE=$later \
  >"$tmp/cpack-later.log" 2>&1) || { cat "$tmp/cpack-later.log"; fail "cpack (release $later)"; exit 1; }
mkdir -p "$tmp/debs"
deb=velmora2_${version}-${release}_amd64.deb
deb_later=velmora2_${version}-${later}_amd64.deb
cp "$tmp/pkg/$deb" "$tmp/pkg-later/$deb_later" "$tmp/debs/" || { fail "no packages"; exit 1; }

# ---- The container image -----------------------------------------------------------------
# What the image holds: systemd, the tools of the test, and velmora2's dependencies, so that the
# package installs without a network (the container has none of its own).
image_packages="systemd systemd-sysv dbus libnss-systemd procps curl perl-base"
for dep in $(dpkg-deb -f "$tmp/debs/$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g'); do
  image_packages="$image_packages $dep"
done
image_packages=$(echo "$image_packages" | tr ' ' '\n' | sort -u | tr '\n' ' ')
# The mirror apt uses on this machine.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | grep -v security | head -1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\(http[^ ]*\) bookworm .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
key=$(printf 'bookworm 1 %s' "$image_packages" | sha256sum | cut -c1-16)
image="$cache/bookworm-$key"
mkdir -p "$cache"
exec 7>"$cache/lock"
if ! flock -s -w 600 7 || [ ! -f "$image/.complete" ]; then
  flock -u 7
  flock -x -w 900 7 || { fail "the image cache $cache stayed locked"; exit 1; }
  if [ ! -f "$image/.complete" ]; then
    step "bootstrapping Debian 12 from $mirror into $image (cached for later runs)"
    rm -rf "$image.new"
    if ! timeout 900 debootstrap --variant=minbase --include="$(echo $image_packages | tr ' ' ',')" \
         bookworm "$image.new" "$mirror" >"$tmp/debootstrap.log" 2>&1; then
      tail -20 "$tmp/debootstrap.log"
      rm -rf "$image.new"
      fail "debootstrap from $mirror"
      exit 1
    fi
    # The station's sound: ALSA's default device reads a pipe that the tone service keeps fed
    # with a 1 kHz tone at -12 dBFS, one second every second by the clock.
    mkdir -p "$image.new/usr/local/lib/velmora2-test"
    chroot "$image.new" perl -e \
      'print pack("s<*", map { int(8192 * sin(2 * 3.14159265358979 * 1000 * $_ / 44100)) } 0 .. 44099)' \
      > "$image.new/usr/local/lib/velmora2-test/tone-1s.raw"
    cat > "$image.new/usr/local/lib/velmora2-test/tone-feeder" <<'PERL'
#!/usr/bin/perl
# Feeds the pipe that ALSA's file plugin reads with one second of the tone every second of the
# clock, in tenths spread over the second. The plugin reads a tenth at a time (the recorder's
# period) and fills whatever a read of the pipe does not give with silence, so each write is
# one whole tenth, made while the pipe has room for it: the reads then get whole tenths and
# never a part of one. Seconds that could not be written while nobody read (the recorder
# restarting) are dropped, not sent in a burst.
use strict;
my $tenth = 8820;
open(my $in, '<:raw', $ARGV[0]) or die "$ARGV[0]: $!";
local $/;
my $second = <$in>;
open(my $out, '+<:raw', $ARGV[1]) or die "$ARGV[1]: $!";
my $last = time - 1;
while (1) {
  my $now = time;
  if ($now > $last) {
    $last = $now - 1 if $now - $last > 2;
    for my $k (0 .. 9) {
      syswrite($out, substr($second, $k * $tenth, $tenth)) == $tenth or die "write: $!";
      select(undef, undef, undef, 0.09) if $k < 9;
    }
    $last++;
  }
  select(undef, undef, undef, 0.02);
}
PERL
    chmod 755 "$image.new/usr/local/lib/velmora2-test/tone-feeder"
    cat > "$image.new/etc/systemd/system/velmora2-tone.service" <<'UNIT'
[Unit]
Description=The test's sound card: a 1 kHz tone into ALSA's default capture device
Before=velmora2.service

[Service]
RuntimeDirectory=velmora2-tone
RuntimeDirectoryPreserve=yes
ExecStartPre=/bin/sh -c '[ -p /run/velmora2-tone/capture ] || mkfifo -m 0644 /run/velmora2-tone/capture'
ExecStart=/usr/local/lib/velmora2-test/tone-feeder /usr/local/lib/velmora2-test/tone-1s.raw /run/velmora2-tone/capture
Restart=always

[Install]
WantedBy=multi-user.target
UNIT
    ln -s /etc/systemd/system/velmora2-tone.service \
      "$image.new/etc/systemd/system/multi-user.target.wants/velmora2-tone.service"
    cat > "$image.new/etc/asound.conf" <<'ASOUND'
pcm.!default {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "/run/velmora2-tone/capture"
  format "raw"
}
ASOUND
    echo velmora2-test > "$image.new/etc/hostname"
    : > "$image.new/etc/machine-id"
    # An operator's login: a user of the audio group, as on a studio PC.
    chroot "$image.new" useradd --create-home --user-group --groups audio studio
    rm -rf "$image.new/var/cache/apt/archives/"*.deb
    touch "$image.new/.complete"
    # Images of other keys are no longer used.
    for old in "$cache"/bookworm-*; do
      [ "$old" = "$image.new" ] || [ "$old" = "$image" ] || rm -rf "$old"
    done
    mv "$image.new" "$image"
  fi
  flock -u 7
  flock -s -w 600 7
fi
echo "image: $image ($(du -sh "$image" | cut -f1))"

# ---- Boot --------------------------------------------------------------------------------
step "booting the container"
mkdir -p "$tmp/upper" "$tmp/work" "$tmp/root"
if mount -t overlay overlay -o "lowerdir=$image,upperdir=$tmp/upper,workdir=$tmp/work" "$tmp/root" 2>/dev/null; then
  mounted=1
else
  cp -a "$image/." "$tmp/root/"
fi
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 SYSTEMD_NSPAWN_LOCK=0 systemd-nspawn -q -D "$tmp/root" -b \
  --register=no --keep-unit --private-network -M "velmora2-test-$$" \
  --bind-ro="$tmp/debs:/debs" </dev/null >"$tmp/console.log" 2>&1 &
nspawn_pid=$!
# The container's init: nspawn's child once it has become systemd (before, it is nspawn's own
# process setting the container up).
for _ in $(seq 300); do
  for child in $(pgrep -P "$nspawn_pid"); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$leader" ]; then
  tail -20 "$tmp/console.log"
  skip "systemd-nspawn cannot boot a container on this machine (its words above)"
fi
# Up: the boot has ended (running, or degraded with a unit of the image failed). Asked again
# and again: systemctl fails at once while systemd has not yet made its socket.
state=
for _ in $(seq 180); do
  state=$(T=10 inside systemctl is-system-running 2>/dev/null)
  case "$state" in running|degraded) break ;; esac
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 1
done
case "$state" in
  running|degraded) echo "booted: $state" ;;
  *)
    tail -30 "$tmp/console.log"
    if ! kill -0 "$nspawn_pid" 2>/dev/null; then
      skip "the container stopped while it booted (its words above): nspawn cannot boot here"
    fi
    fail "the container's systemd did not finish booting in 180 s (\"$state\")"
    exit 1
    ;;
esac
[ "$state" = running ] || T=10 inside systemctl --failed --no-legend
wait_in 20 '[ -p /run/velmora2-tone/capture ]' || fail "the tone service did not start: $(T=10 inside systemctl status velmora2-tone 2>&1 | tail -5)"

# ---- Install -----------------------------------------------------------------------------
step "installing velmora2"
T=300 inside dpkg -i "/debs/$deb" </dev/null >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "dpkg -i"; }
grep -q 'systemctl enable --now velmora2-web' "$tmp/install.log" || fail "the install does not say how to enable the web service"
grep -q 'records ALSA.s "default" device' "$tmp/install.log" || fail "the install does not say it records from default"
headless=$(T=30 inside dpkg-query -W -f='${Package}\n' | grep -E '^(libqt|libgtk|libgl1|mesa|libegl)' | tr '\n' ' ')
[ -z "$headless" ] || fail "a headless install holds desktop packages: $headless"

step "the service starts and says what it records"
wait_in 30 'systemctl is-active --quiet velmora2' || fail "velmora2 is not active: $(T=10 inside systemctl status velmora2 2>&1 | tail -20)"
[ "$(prop velmora2 UnitFileState)" = enabled ] || fail "velmora2 is not enabled"
[ "$(prop velmora2-web UnitFileState)" = disabled ] || fail "velmora2-web: $(prop velmora2-web UnitFileState) (the package must not enable it)"
wait_in 30 'systemctl show -p StatusText --value velmora2 | grep -q "^Recording from default, minute "' ||
  fail "STATUS=: \"$(prop velmora2 StatusText)\""
echo "STATUS=$(prop velmora2 StatusText)"
grep -q '^started: archive /var/lib/velmora2, .*as the service' <<<"$(T=10 inside journalctl -u velmora2 -o cat -p info..info)" ||
  fail "no \"started\" line at priority info: $(T=10 inside journalctl -u velmora2 -o cat | tail -5)"
warnings=$(T=10 inside journalctl -u velmora2 -o cat -p warning)
[ -z "$warnings" ] || fail "a healthy start wrote warnings or errors: $warnings"

step "a mistake in the configuration is an error in the journal"
T=10 inside cp /etc/velmora2/velmora2.conf /root/velmora2.conf.kept
T=10 inside sh -c 'echo "archiv = /typo" >> /etc/velmora2/velmora2.conf'
line=$(T=10 inside wc -l /etc/velmora2/velmora2.conf | cut -d' ' -f1)
T=30 inside systemctl restart velmora2 2>/dev/null
wait_in 20 '[ "$(systemctl show -p ActiveState --value velmora2)" = failed ]' ||
  fail "a configuration mistake left velmora2 $(prop velmora2 ActiveState)"
[ "$(prop velmora2 ExecMainStatus)" = 2 ] || fail "exit status $(prop velmora2 ExecMainStatus), not 2"
errors=$(T=10 inside journalctl -u velmora2 -o cat -p err)
grep -q "/etc/velmora2/velmora2.conf:$line: unknown key \"archiv\"" <<<"$errors" ||
  fail "the mistake is not inside journalctl -p err: $errors / $(T=10 inside journalctl -u velmora2 -o cat | tail -3)"
grep -q '"PRIORITY":"3"' <<<"$(T=10 inside journalctl -u velmora2 -o json --grep 'unknown key')" ||
  fail "the mistake's priority is not 3"
# Mended, and the station's own line in the file: the upgrade must keep it.
T=10 inside cp /root/velmora2.conf.kept /etc/velmora2/velmora2.conf
T=10 inside sh -c 'echo "# station: installed by the container test" >> /etc/velmora2/velmora2.conf'
T=10 inside systemctl reset-failed velmora2
T=30 inside systemctl start velmora2 || fail "velmora2 does not start again"
wait_in 30 'systemctl show -p StatusText --value velmora2 | grep -q "^Recording from default"' ||
  fail "not recording again: $(prop velmora2 StatusText)"

step "the watchdog restarts a stopped recorder"
watchdog=$(prop velmora2 WatchdogUSec)
pid=$(prop velmora2 MainPID)
stopped_at=$(date +%s)
T=10 inside kill -STOP "$pid"
if wait_in 120 "p=\$(systemctl show -p MainPID --value velmora2); [ \"\$p\" != $pid ] && [ \"\$p\" != 0 ] && systemctl is-active --quiet velmora2"; then
  echo "stopped recorder $pid restarted after $(( $(date +%s) - stopped_at )) s (WatchdogSec $watchdog)"
else
  fail "a stopped recorder was not restarted: $(T=10 inside systemctl status velmora2 2>&1 | tail -5)"
fi
grep -qi 'watchdog timeout' <<<"$(T=10 inside journalctl -u velmora2 -o cat)" || fail "the journal does not tell of the watchdog"
wait_in 30 'systemctl show -p StatusText --value velmora2 | grep -q "^Recording from default"' ||
  fail "not recording after the watchdog's restart: $(prop velmora2 StatusText)"

step "a clean stop"
stop_from=$(date +%s%N)
T=30 inside systemctl stop velmora2 || fail "systemctl stop"
echo "stopped in $(( ($(date +%s%N) - stop_from) / 1000000 )) ms"
[ "$(prop velmora2 Result)" = success ] || fail "stop result: $(prop velmora2 Result)"
[ "$(prop velmora2 ExecMainStatus)" = 0 ] || fail "stop exit status $(prop velmora2 ExecMainStatus)"
grep -q '^stopping: the minute in progress' <<<"$(T=10 inside journalctl -u velmora2 -o cat)" || fail "no stopping line"
[ ! -e "$tmp/root/var/lib/velmora2/Velmora2.sock" ] || fail "the stopped service left its socket"

step "three minutes recorded"
T=30 inside systemctl start velmora2 || fail "start"
record_from=$(date +%s)

# Meanwhile: the web access under its dynamic user, the lamp, velmora2ctl as an operator.
step "velmora2-web under its dynamic user"
T=30 inside systemctl enable --now velmora2-web >/dev/null 2>&1 || fail "systemctl enable --now velmora2-web"
wait_in 30 'curl -sf http://127.0.0.1:8026/api/status >/dev/null' || fail "velmora2-web does not answer: $(T=10 inside journalctl -u velmora2-web -o cat | tail -5)"
web_pid=$(prop velmora2-web MainPID)
web_uid=$(T=10 inside ps -o uid= -p "$web_pid" | tr -d ' ')
[ "$(prop velmora2-web DynamicUser)" = yes ] || fail "velmora2-web DynamicUser=$(prop velmora2-web DynamicUser)"
if [ -z "$web_uid" ] || [ "$web_uid" -lt 61184 ] || [ "$web_uid" -gt 65519 ]; then
  fail "velmora2-web runs as uid $web_uid, not a dynamic user"
fi
echo "velmora2-web: process $web_pid, uid $web_uid ($(T=10 inside ps -o user= -p "$web_pid"))"
wait_in 20 'curl -sf http://127.0.0.1:8026/api/status | grep -q "\"recorder\":\"running\""' ||
  fail "/api/status: $(T=10 inside curl -s http://127.0.0.1:8026/api/status)"

step "the Recorder lamp and velmora2ctl as a user of the audio group"
# The viewer's lamp is the service's answer on its socket in the archive, as velmora2ctl asks it.
grep -qw audio <<<"$(T=10 inside id -nG studio)" || fail "studio is not in the audio group"
as studio velmora2ctl status >"$tmp/status.txt" 2>&1
grep -q '^recorder: *runs as the service Velmora2' "$tmp/status.txt" || fail "velmora2ctl status: $(cat "$tmp/status.txt")"

wait_in 300 '[ "$(find /var/lib/velmora2/logger1 -name "*.wma" -newermt "@'"$record_from"'" -size 279058c | wc -l)" -ge 3 ]' ||
  fail "three minutes were not recorded in 300 s: $(T=10 inside find /var/lib/velmora2/logger1 -name '*.wma' | wc -l) minute files"
echo "three minutes recorded in $(( $(date +%s) - record_from )) s"
T=10 inside find /var/lib/velmora2/logger1 -name '*.wma' -newermt "@$record_from" -size 279058c | sort -V > "$tmp/minutes"
# Each minute: 60 s of the tone, at its level (peak -12 dBFS; the codec keeps it within a dB).
while read -r minute; do
  file="$tmp/root$minute"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
  awk -v d="$duration" 'BEGIN { exit !(d > 59.9 && d < 60.2) }' || fail "$minute lasts $duration s"
  peak=$(ffmpeg -nostdin -hide_banner -i "$file" -af volumedetect -f null - 2>&1 | sed -n 's/.*max_volume: \(-\{0,1\}[0-9.]*\) dB/\1/p')
  awk -v p="$peak" 'BEGIN { exit !(p != "" && p > -14 && p < -10) }' || fail "$minute peaks at $peak dB, not the tone's -12"
  echo "$minute: $duration s, peak $peak dB"
done < "$tmp/minutes"
# Recorded without a break: one stretch since the start, and the operator can export from it.
as studio velmora2ctl ranges --json >"$tmp/ranges.json" 2>&1
recorded=$(grep -o '"kind":"recorded"' "$tmp/ranges.json" | wc -l)
grep -qE '"kind":"(missing|outage)","start":"[^"]*","end":"[^"]*"' <<<"$(tail -c 400 "$tmp/ranges.json")" &&
  fail "the last minutes hold a break: $(tail -c 400 "$tmp/ranges.json")"
echo "ranges: $recorded recorded stretch(es)"
from=$(date -u -d "@$((record_from + 70))" '+%Y-%m-%d %H:%M:%S')
as studio sh -c "cd /tmp && velmora2ctl export --from '$from' --duration 30s -o /tmp/clip.wav" >"$tmp/export.txt" 2>&1 ||
  fail "velmora2ctl export as studio: $(cat "$tmp/export.txt")"
clip="$tmp/clip.wav"
if T=10 inside cat /tmp/clip.wav > "$clip" && [ -s "$clip" ]; then
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$clip")
  awk -v d="$length" 'BEGIN { exit !(d > 29.9 && d < 30.1) }' || fail "the exported clip lasts $length s"
else
  fail "no exported clip"
fi
as studio velmora2ctl status >"$tmp/status.txt" 2>&1; status=$?
[ "$status" = 0 ] || fail "velmora2ctl status after three minutes: exit $status: $(cat "$tmp/status.txt")"
grep -q '^state: *recording' "$tmp/status.txt" || fail "velmora2ctl status: $(cat "$tmp/status.txt")"

# ---- Upgrade, removal, purge ---------------------------------------------------------------
step "upgrade to release $later"
recorder_pid=$(prop velmora2 MainPID)
web_pid=$(prop velmora2-web MainPID)
T=300 inside dpkg -i "/debs/$deb_later" </dev/null >"$tmp/upgrade.log" 2>&1 || { cat "$tmp/upgrade.log"; fail "dpkg -i (upgrade)"; }
[ "$(T=10 inside dpkg-query -W -f='${Version}' velmora2)" = "${version}-${later}" ] || fail "not upgraded"
for unit in velmora2 velmora2-web; do
  wait_in 30 "systemctl is-active --quiet $unit" || fail "$unit is not running after the upgrade"
done
[ "$(prop velmora2 MainPID)" != "$recorder_pid" ] || fail "the recorder was not restarted on the new programs"
[ "$(prop velmora2-web MainPID)" != "$web_pid" ] || fail "velmora2-web was not restarted on the new programs"
[ "$(prop velmora2-web UnitFileState)" = enabled ] || fail "the upgrade changed velmora2-web's state: $(prop velmora2-web UnitFileState)"
grep -q '^# station: installed by the container test' "$tmp/root/etc/velmora2/velmora2.conf" ||
  fail "the upgrade did not keep the station's configuration"
grep -q 'dpkg-' <<<"$(ls "$tmp/root/etc/velmora2/")" && fail "the upgrade left $(ls "$tmp/root/etc/velmora2/")"
wait_in 30 'systemctl show -p StatusText --value velmora2 | grep -q "^Recording from default"' ||
  fail "not recording after the upgrade: $(prop velmora2 StatusText)"

step "a second logger under the template unit, beside logger 1"
recorder_pid=$(prop velmora2 MainPID)
T=10 inside sh -c '[ -p /run/velmora2-tone/capture2 ] || mkfifo -m 0644 /run/velmora2-tone/capture2' ||
  fail "no pipe for the second source"
T=20 inside systemd-run --quiet --unit velmora2-tone2 -p Restart=always \
  /usr/local/lib/velmora2-test/tone-feeder /usr/local/lib/velmora2-test/tone-1s.raw /run/velmora2-tone/capture2 ||
  fail "the second source does not start"
T=10 inside sh -c 'cat >> /etc/asound.conf' <<'ASOUND'
pcm.tone2 {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "/run/velmora2-tone/capture2"
  format "raw"
}
ASOUND
T=10 inside sh -c 'cat >> /etc/velmora2/velmora2.conf' <<'CONF'
[logger 2]
name = Off-air
device = tone2
ring_days = 60
CONF
T=30 inside systemctl enable --now velmora2@2.service >/dev/null 2>&1 || fail "systemctl enable --now velmora2@2"
wait_in 30 'systemctl show -p StatusText --value velmora2@2 | grep -q "^logger 2 (Off-air): Recording from tone2, minute "' ||
  fail "logger 2 is not recording: $(prop velmora2@2 StatusText) $(T=10 inside journalctl -u velmora2@2 --no-pager 2>&1 | tail -5)"
[ "$(prop velmora2@2 User)" = velmora2 ] || fail "logger 2 runs as $(prop velmora2@2 User)"
[ "$(prop velmora2@2 PrivateNetwork)" = yes ] || fail "a card logger without PrivateNetwork"
[ "$(cat "$tmp/root/var/lib/velmora2/logger2/ring_days" 2>/dev/null)" = 60 ] ||
  fail "logger 2's tree does not record its ring length"
[ "$(prop velmora2 MainPID)" = "$recorder_pid" ] || fail "starting logger 2 disturbed logger 1's recorder"
wait_in 10 'systemctl show -p StatusText --value velmora2 | grep -q "^Recording from default"' ||
  fail "logger 1 is not recording beside logger 2: $(prop velmora2 StatusText)"
for unit in velmora2@2.service velmora2-stream@3.service; do
  exposure=$(T=30 inside systemd-analyze security "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security $unit: $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "$unit: exposure '$exposure' above 2.0"
done
# The recorder's own lines (libgcrypt's start-up warning, which every program linking it writes
# on stderr, is not one of them).
journal2=$(T=10 inside journalctl _SYSTEMD_UNIT=velmora2@2.service _COMM=Velcap2 -o cat --no-pager 2>&1 |
  grep -vx 'Warning: using insecure memory!')
echo "$journal2" | grep -v '^logger 2 (Off-air): ' | grep -q . &&
  fail "a line of logger 2's journal does not name it: $(echo "$journal2" | grep -v '^logger 2 (Off-air): ' | head -3)"

step "removal and purge"
T=120 inside dpkg -r velmora2 </dev/null >"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log"; fail "dpkg -r"; }
T=10 inside systemctl is-active --quiet velmora2@2 && fail "velmora2@2 still runs after the removal"
for unit in velmora2 velmora2-web; do
  T=10 inside systemctl is-active --quiet "$unit" && fail "$unit still runs after the removal"
  case "$(T=10 inside systemctl is-enabled "$unit" 2>/dev/null)" in
    enabled*) fail "$unit is still enabled after the removal" ;;
  esac
done
T=10 inside pgrep -x Velcap2 >/dev/null && fail "a recorder runs after the removal"
[ -d "$tmp/root/var/lib/velmora2/logger1" ] || fail "the removal deleted the archive"
T=120 inside dpkg -P velmora2 </dev/null >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "dpkg -P"; }
left=$(T=10 inside find /etc/systemd/system -name 'velmora2.service' -o -name 'velmora2-web.service' -o -name 'velmora2@*.service' | tr '\n' ' ')
[ -z "$left" ] || fail "the purge left links or masks: $left"
for unit in velmora2 velmora2-web; do
  state=$(T=10 inside systemctl is-enabled "$unit" 2>&1)
  case "$state" in *"No such file"*|*not-found*|"") ;; *) fail "$unit after the purge: $state" ;; esac
done
[ ! -e "$tmp/root/etc/velmora2" ] || fail "the purge left /etc/velmora2"
[ -d "$tmp/root/var/lib/velmora2/logger1" ] || fail "the purge deleted the archive"

echo "in $(( $(date +%s) - started )) s"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  echo "--- the container's journal of velmora2 and velmora2-web:" >&2
  T=20 inside journalctl -u velmora2 -u velmora2@2 -u velmora2-web -o short-monotonic --no-pager 2>&1 | tail -60 >&2
  exit 1
fi
echo "installed system checks passed"
