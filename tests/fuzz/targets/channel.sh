# The game channel's frame decoder: packets from any program of the user.
FUZZ_SOURCES=(tests/fuzz/channel_fuzz.cc platform/channel_framing.cc)
fuzz_seed() {  # $1: corpus folder
  printf '\x08\x01\x00\x00\x00\x00\x00\x00\x00' > "$1/empty-code-1"
  printf '\x0b\x05\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00' > "$1/list-request"
  printf '\x03\xe8\x03\x00\x00\x08\x02\x00\x00abcdef' > "$1/block-start"
}
