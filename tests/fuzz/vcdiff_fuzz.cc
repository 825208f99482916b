// libFuzzer target: the VCDIFF decoder on arbitrary deltas against a small fixed old file. The
// first byte chooses how the input is split into chunks, so the streaming paths are explored too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/vcdiff_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string kOld = [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s.push_back(static_cast<char>(i * 31 + (i >> 5)));
    return s;
  }();
  testing_support::MemoryDictionary dictionary(kOld);
  testing_support::MemoryOutput output;
  transfer::VcdiffDecoder decoder(&dictionary, &output);
  // Keep the outputs small so that the fuzzer spends its time on parsing.
  decoder.SetMaximumTargetFileSize(1 << 20);
  decoder.SetMaximumTargetWindowSize(1 << 18);
  size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  for (size_t at = 0; at < size; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    if (!decoder.DecodeChunk(data + at, n)) return 0;
  }
  decoder.FinishDecoding();
  return 0;
}
