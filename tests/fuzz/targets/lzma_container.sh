# The LZMA container reader: every package and catalogue is downloaded in one. Each input is
# also decoded by liblzma, and the two must agree.
FUZZ_SOURCES=(tests/fuzz/lzma_container_fuzz.cc launcher_web/transfer/lzma_container.cc
              launcher_web/transfer/lzma_decoder.cc platform/file.cc)
FUZZ_LIBS=(-llzma)

fuzz_seed() {  # $1: corpus folder
  head -c 3000 /dev/urandom > "$1/.raw"
  printf 'hello hello hello hello' | lzma -z -c > "$1/lzma-tool"
  lzma -z -c < "$1/.raw" > "$1/random"
  # A small window that the data wraps round, and other lc/lp/pb.
  { head -c 2000 "$1/.raw"; seq 1 3000; head -c 2000 "$1/.raw"; } > "$1/.mixed"
  xz --format=lzma --lzma1=dict=4KiB,lc=0,lp=4,pb=4 -c "$1/.mixed" > "$1/xz-window"
  xz --format=lzma --lzma1=preset=9,lc=4,lp=0,pb=0 -c "$1/.mixed" > "$1/xz-lc4"
  rm -f "$1/.raw" "$1/.mixed"
  # The tools write an unknown size; a container carries the real one.
  python3 - "$1"/lzma-tool "$1"/random "$1"/xz-window "$1"/xz-lc4 <<'PY'
import lzma, struct, sys
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    size = len(lzma.decompress(data, format=lzma.FORMAT_ALONE))
    open(path, 'wb').write(data[:5] + struct.pack('<Q', size) + data[13:])
PY
}
