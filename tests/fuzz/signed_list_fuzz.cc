// libFuzzer target: the signed list of protected files ("CheckHash" of "version.ini"): loading,
// packing, digesting and the RSA check against the build's public key.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/patch/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kKey = [] {
    std::ifstream in(ORNA_FUZZ_KEY, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::string text = "[CheckHash]\n" + std::string(reinterpret_cast<const char*>(data), size);
  patch::IniDocument* doc = patch::IniDocument::Create("/tmp/fuzz-signed.ini", text.data(), text.size());
  if (doc == nullptr) return 0;
  patch::HashCheckList list;
  if (list.Load(*doc) == 1) {
    list.Verify(reinterpret_cast<const uint8_t*>(kKey.data()), kKey.size());
    // A hostile key is outside input too when a deployment names its own.
    list.Verify(data, size);
  }
  doc->Release();
  return 0;
}
