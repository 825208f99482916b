# The reply frames of the login SDK: outside input read by every function class the launcher calls.
# Seeds: small replies with the plain and the scrambling frame.
FUZZ_SOURCES=(tests/fuzz/sdk_reply_fuzz.cc launcher_web/publisher/qm_stream.cc
              launcher_web/publisher/qm_objects.cc launcher_web/publisher/stream_cryptor.cc
              platform/sync.cc)
FUZZ_LIBS=(-lpthread)

fuzz_seed() {  # $1: corpus folder
  # Plain frame: tag 2083380, a function object with result 1 and a wide "ok", end marker "QME0".
  printf '\x34\xca\x1f\x00\x11\x00\x00\x00\x01\x01\x6f\x66\x09\x00\x00\x00\x01\x00\x00\x00\x08o\x00k\x00QME0' > "$1/plain-url"
  # Own-user information stopping after UserCode.
  printf '\x34\xca\x1f\x00\x17\x00\x00\x00\x01\x01\x6f\x66\x0f\x00\x00\x00\x01\x00\x00\x00\x04u\x00\x07\x00\x00\x00\x2a\x00\x00\x00QME0' > "$1/plain-info"
  # A scrambled empty body (identifier 1, seed 1) in a frame of tag 177783594.
  printf '\x2a\xc3\x98\x0a\x0a\x00\x00\x00\x84\x00\x00\x00\x29\xbe\x01\x23\xf1\x00QME1' > "$1/scrambled-empty"
}
