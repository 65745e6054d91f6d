#!/usr/bin/env bash
# Builds the fuzz targets of the minute reader and the peak-file reader, the events file's line
# parser, the time parsers and the configuration parser with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for a bounded time (the readers
# VELMORA_FUZZ_SECONDS, 60 by default; the text parsers, which are fast and small,
# VELMORA_FUZZ_TEXT_SECONDS, 30 by default) from a seed corpus of minute and peak files written
# by our own writer and of the text tests' own cases (tests/fuzz/TextSeeds.h). An input that breaks a target is kept in build-fuzz/crashes/ and fails the run;
# copy it to tests/fuzz/regressions/ so that the normal suite checks it from then on.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${VELMORA_FUZZ_SECONDS:-60}
text_seconds=${VELMORA_FUZZ_TEXT_SECONDS:-30}
jobs=$(nproc 2>/dev/null || echo 2)
out="$here/build-fuzz"
cmake -S "$here" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_FUZZ=ON >/dev/null
cmake --build "$out" -j"$jobs" --target minute_reader_fuzz peak_file_fuzz \
  event_line_fuzz time_text_fuzz configuration_fuzz velmora_make_fuzz_seeds
bin="$out/tests/fuzz"
rm -rf "$out/seeds" "$out/corpus"
mkdir -p "$out/crashes" "$out/corpus/minutes" "$out/corpus/peaks" "$out/corpus/events" \
  "$out/corpus/times" "$out/corpus/config"
# The seed writer is built with the sanitizers too; leaks of FFmpeg's own are not ours to fix.
ASAN_OPTIONS=detect_leaks=0 "$bin/velmora_make_fuzz_seeds" "$out/seeds/minutes" "$out/seeds/peaks" "$out/seeds"
cp "$here"/tests/fuzz/regressions/*.wma "$out/seeds/minutes/" 2>/dev/null || true
for kind in events times config; do
  cp "$here"/tests/fuzz/regressions/$kind/* "$out/seeds/$kind/" 2>/dev/null || true
done
status=0
for target in minute_reader_fuzz:minutes:$seconds peak_file_fuzz:peaks:$seconds \
    event_line_fuzz:events:$text_seconds time_text_fuzz:times:$text_seconds \
    configuration_fuzz:config:$text_seconds; do
  name=${target%%:*}
  rest=${target#*:}
  corpus=${rest%%:*}
  limit=${rest##*:}
  echo "fuzz: $name for ${limit} s"
  if ! ASAN_OPTIONS=detect_leaks=0 "$bin/$name" -max_total_time="$limit" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/crashes/$name-" \
      "$out/corpus/$corpus" "$out/seeds/$corpus" 2>"$out/$name.log"; then
    status=1
    tail -n 40 "$out/$name.log"
  fi
  grep -E "stat::number_of_executed_units|stat::new_units_added" "$out/$name.log" | sed "s/^/  /"
done
exit $status
