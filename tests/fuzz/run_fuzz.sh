#!/usr/bin/env bash
# Builds every libFuzzer target of tests/fuzz/targets/ with clang and runs each for a bounded time
# on a corpus seeded by the target itself.
#
# A target is one file tests/fuzz/targets/NAME.sh that sets
#   FUZZ_SOURCES            sources relative to the top folder (the fuzz entry point first)
#   FUZZ_LIBS               extra link flags (optional)
#   FUZZ_SECONDS_OF_TARGET  its time (optional; default FUZZ_EACH_SECONDS, 20)
# and may define fuzz_seed CORPUS_FOLDER to write seed inputs.
#
#   run_fuzz.sh OUT [NAME...]   (no names: every target)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$top/build-fuzz}
shift || true
mkdir -p "$out/generated"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$top"/tests/fuzz/targets/*.sh; do names+=("$(basename "$f" .sh)"); done
fi
cd "$top"
for name in "${names[@]}"; do
  (
    FUZZ_SOURCES=(); FUZZ_LIBS=(); FUZZ_SECONDS_OF_TARGET=${FUZZ_EACH_SECONDS:-20}
    unset -f fuzz_seed
    # shellcheck source=/dev/null
    source "tests/fuzz/targets/$name.sh"
    echo "== fuzzing $name for ${FUZZ_SECONDS_OF_TARGET} s"
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$top" -I"$top/tests" \
      -I"$out/generated" "${FUZZ_SOURCES[@]}" "${FUZZ_LIBS[@]}" -o "$out/${name}_fuzz"
    corpus="$out/corpus-$name"
    mkdir -p "$corpus"
    if declare -F fuzz_seed >/dev/null; then fuzz_seed "$corpus"; fi
    "$out/${name}_fuzz" -max_total_time="$FUZZ_SECONDS_OF_TARGET" -rss_limit_mb=2048 \
      -print_final_stats=1 "$corpus" 2>&1 | tail -n 15
  )
done
