#!/usr/bin/env bash
# Builds the decoder's libFuzzer target with clang and runs it for a bounded time
# (FUZZ_SECONDS, default 60) on a corpus seeded with deltas made by xdelta3 and our encoder.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$top" -I"$top/tests" \
  "$top/tests/fuzz/vcdiff_fuzz.cc" "$top/launcher_web/transfer/vcdiff_decoder.cc" \
  "$top/launcher_web/transfer/vcdiff_format.cc" -lz -o "$out/vcdiff_fuzz"
# Seeds: a few real deltas (the first byte of each input picks the chunk size).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c 4096 /dev/urandom > "$tmp/old"
{ head -c 1000 "$tmp/old"; printf 'inserted bytes here'; tail -c 2500 "$tmp/old"; head -c 300 /dev/zero; } > "$tmp/new"
for flags in "-S none -A -n" "-S none -A" "-S none -n"; do
  name=$(echo "$flags" | tr -dc 'a-zA-Z')
  xdelta3 -f -e $flags -s "$tmp/old" "$tmp/new" "$tmp/d" && { printf '\x07'; cat "$tmp/d"; } > "$out/corpus/xdelta-$name"
done
"$out/vcdiff_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
  "$out/corpus" 2>&1 | tail -n 15
