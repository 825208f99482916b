// libFuzzer target: the LZMA container reader on any package bytes (packages are downloaded).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "launcher_web/transfer/file_job.h"
#include "launcher_web/transfer/lzma_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kPath = "/tmp/fuzz-container-" + std::to_string(getpid()) + ".cab";
  FILE* f = std::fopen(kPath.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  transfer::LzmaContainerReader reader;
  if (reader.Open(kPath) != transfer::kJobOk) return 0;
  static uint8_t out[1 << 16];
  uint64_t total = 0;
  bool finished = false;
  while (!finished && total <= (uint64_t{16} << 20)) {  // keep the outputs small
    size_t produced = 0;
    if (reader.Read(out, sizeof(out), &produced, &finished) != transfer::kJobOk) break;
    total += produced;
    if (produced == 0 && !finished) break;
  }
  return 0;
}
