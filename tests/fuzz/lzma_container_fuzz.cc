// libFuzzer target: the LZMA container reader on any package bytes (packages are downloaded).
// Every input is also decoded by liblzma under the same rules; both must accept the same
// streams and yield the same bytes.
#include <lzma.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher_web/transfer/file_job.h"
#include "launcher_web/transfer/lzma_container.h"

namespace {

constexpr uint64_t kMaxOutput = uint64_t{16} << 20;  // keep the outputs small

// liblzma's verdict: the stream ends with its marker after exactly the header's size, with
// nothing after it. Empty when it refuses the stream.
bool ReferenceDecode(const uint8_t* data, size_t size, std::string* out) {
  if (size < transfer::kContainerHeaderSize) return false;
  uint64_t expected = 0;
  for (int i = 7; i >= 0; --i) expected = (expected << 8) | data[5 + i];
  if (expected == UINT64_MAX) return false;
  std::string input(reinterpret_cast<const char*>(data), size);
  for (int i = 5; i < 13; ++i) input[i] = static_cast<char>(0xFF);  // unknown size: marker needed
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&strm, transfer::kDecoderMemoryLimit) != LZMA_OK) return false;
  strm.next_in = reinterpret_cast<const uint8_t*>(input.data());
  strm.avail_in = input.size();
  uint8_t buffer[1 << 16];
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && out->size() <= expected) {
    strm.next_out = buffer;
    strm.avail_out = sizeof(buffer);
    ret = lzma_code(&strm, LZMA_FINISH);
    out->append(reinterpret_cast<char*>(buffer), sizeof(buffer) - strm.avail_out);
  }
  bool ok = ret == LZMA_STREAM_END && strm.avail_in == 0 && out->size() == expected;
  lzma_end(&strm);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kPath = "/tmp/fuzz-container-" + std::to_string(getpid()) + ".cab";
  FILE* f = std::fopen(kPath.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  transfer::LzmaContainerReader reader;
  if (reader.Open(kPath) != transfer::kJobOk) return 0;
  // Odd, small reads cut matches and refills at every kind of place.
  size_t capacity = size > 0 ? 1 + data[size - 1] % 97 * 701 : 1;
  static uint8_t out[1 << 16];
  std::string ours;
  bool finished = false, ok = true;
  while (!finished && ours.size() <= kMaxOutput) {
    size_t produced = 0;
    if (reader.Read(out, capacity, &produced, &finished) != transfer::kJobOk) {
      ok = false;
      break;
    }
    ours.append(reinterpret_cast<char*>(out), produced);
    if (produced == 0 && !finished) std::abort();  // no progress and no end
  }
  // A refusal is compared too: a stream liblzma takes must not be refused here either.
  if (ok && !finished) return 0;  // more than kMaxOutput bytes came out
  if (reader.unpacked_size() > kMaxOutput) return 0;
  uint32_t window = data[1] | data[2] << 8 | data[3] << 16 | uint32_t{data[4]} << 24;
  if (window > (uint32_t{200} << 20)) return 0;  // near the memory limit the two may differ
  std::string theirs;
  bool their_ok = ReferenceDecode(data, size, &theirs);
  if (ok != their_ok || (ok && ours != theirs)) {
    std::fprintf(stderr, "LZMA decoders disagree: ours %d (%zu bytes), liblzma %d (%zu bytes)\n",
                 ok, ours.size(), their_ok, theirs.size());
    std::abort();
  }
  return 0;
}
