// libFuzzer target: the .reg reader (UTF-8 or UTF-16LE with its mark) and value lookups.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  platform::RegistryFile file = platform::RegistryFile::Parse(content);
  file.Find("HKEY_CURRENT_USER\\SOFTWARE\\ORNA", "");
  file.Find("HKEY_LOCAL_MACHINE\\Software\\Orna\\Launcher", "InstallPath");
  size_t cut = content.find('\n');
  if (cut != std::string_view::npos) file.Find(content.substr(0, cut), content.substr(cut + 1, 16));
  return 0;
}
