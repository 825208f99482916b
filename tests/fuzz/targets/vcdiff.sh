# The delta decoder: deltas are outside input (downloaded packages).
# Seeds: a few real deltas (the first byte of each input picks the chunk size).
FUZZ_SOURCES=(tests/fuzz/vcdiff_fuzz.cc launcher_web/transfer/vcdiff_decoder.cc
              launcher_web/transfer/vcdiff_format.cc)
FUZZ_LIBS=(-lz)
FUZZ_SECONDS_OF_TARGET=${FUZZ_SECONDS:-60}

fuzz_seed() {  # $1: corpus folder
  local tmp name
  tmp=$(mktemp -d)
  head -c 4096 /dev/urandom > "$tmp/old"
  { head -c 1000 "$tmp/old"; printf 'inserted bytes here'; tail -c 2500 "$tmp/old"; head -c 300 /dev/zero; } > "$tmp/new"
  for flags in "-S none -A -n" "-S none -A" "-S none -n"; do
    name=$(echo "$flags" | tr -dc 'a-zA-Z')
    xdelta3 -f -e $flags -s "$tmp/old" "$tmp/new" "$tmp/d" && { printf '\x07'; cat "$tmp/d"; } > "$1/xdelta-$name"
  done
  rm -rf "$tmp"
}
