// libFuzzer target: the login SDK's reply frames are outside input. The input is a whole reply
// frame; every function class the launcher calls reads it, as the manager would.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "launcher_web/publisher/qm_objects.h"
#include "launcher_web/publisher/qm_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kCodes[] = {8452, 4369, 4376, 4367, 8193, 8453, 32777, 4368, 4372};
  for (uint32_t code : kCodes) {
    launcher::StreamBuffer in;
    if (!in.LoadFrame(data, size)) return 0;
    std::unique_ptr<launcher::CQMFunc> f = launcher::CreateQMFunction(code);
    f->direction = launcher::CQMFunc::kDirectionReply;
    f->ReadObject(in);
  }
  return 0;
}
