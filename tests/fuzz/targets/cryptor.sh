# The frame scrambler: arbitrary blocks decoded as if they came from the login SDK; whatever
# decodes must survive a round trip.
FUZZ_SOURCES=(tests/fuzz/cryptor_fuzz.cc launcher_web/publisher/stream_cryptor.cc platform/sync.cc)
FUZZ_LIBS=(-lpthread)

fuzz_seed() {  # $1: corpus folder
  printf '\x84\x00\x00\x00\x29\xbe\x01\x23\xf1\x00' > "$1/empty"
  printf '\x03\x68\x84\x00\x00\x00\x29\xbe\x01\x23\x5a\x00' > "$1/ab"
}
