// libFuzzer target: INI documents ("version.ini" and the launcher's other descriptors come from
// the server) in both encodings, with the lookups the engine makes on them.
#include <cstddef>
#include <cstdint>

#include "launcher_web/patch/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  patch::IniDocument* doc = patch::IniDocument::Create("/tmp/fuzz-version.ini", data, size);
  if (doc == nullptr) return 0;
  doc->GetInt("Download", "Version", 0);
  doc->GetText("Download", "DL root", "");
  doc->GetText("download", "db FILE", "");
  for (const auto* s = doc->FindSection("Update"); s != nullptr; s = doc->NextSection(s)) {
    for (const auto* k = doc->FindKey(s, "BaseVersion"); k != nullptr; k = doc->NextKey(s, k)) {
    }
  }
  const auto* sxs = doc->FindSection("SxS");
  for (const auto* k = doc->FindKey(sxs, "Prefix"); k != nullptr; k = doc->NextKey(sxs, k)) {
  }
  doc->Release();
  return 0;
}
