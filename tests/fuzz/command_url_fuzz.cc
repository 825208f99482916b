// libFuzzer target: the page command grammar ("command:" name "|" arguments) on any URL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher_web/command_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  launcher::CommandUrl parsed = launcher::ParseCommandUrl(url);
  if (parsed.is_command && parsed.name.size() + parsed.arguments.size() > url.size()) __builtin_trap();
  launcher::ParseCommandUrl("command:" + url);
  return 0;
}
