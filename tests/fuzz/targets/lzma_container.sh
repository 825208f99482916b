# The LZMA container reader: every package and catalogue is downloaded in one.
FUZZ_SOURCES=(tests/fuzz/lzma_container_fuzz.cc launcher_web/transfer/lzma_container.cc platform/file.cc)
FUZZ_LIBS=(-llzma)

fuzz_seed() {  # $1: corpus folder
  head -c 3000 /dev/urandom > "$1/.raw"
  printf 'hello hello hello hello' | lzma -z -c > "$1/lzma-tool"
  lzma -z -c < "$1/.raw" > "$1/random"
  rm -f "$1/.raw"
}
