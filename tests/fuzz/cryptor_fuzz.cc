// libFuzzer target: the scrambler of SDK frames. Arbitrary blocks are decoded (they come from the
// SDK); blocks that decode must encode and decode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include "launcher_web/publisher/stream_cryptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> block(data, data + size);
  uint32_t length = static_cast<uint32_t>(size);
  launcher::CStreamCryptor_v1 cryptor;
  if (cryptor.Decode(block.data(), length, &length) != launcher::kCryptOk) return 0;
  std::vector<uint8_t> plain(block.begin(), block.begin() + length);
  std::vector<uint8_t> again = plain;
  again.resize(plain.size() + 10);
  uint32_t n = static_cast<uint32_t>(plain.size());
  if (launcher::CStreamCryptor_v1::EncodeWithSeed(static_cast<uint32_t>(size), again.data(),
                                                  static_cast<uint32_t>(again.size()), &n) != 0) {
    std::abort();
  }
  if (cryptor.Decode(again.data(), n, &n) != launcher::kCryptOk || n != plain.size() ||
      !std::equal(plain.begin(), plain.end(), again.begin())) {
    std::abort();
  }
  return 0;
}
