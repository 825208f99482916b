// The server list reader and the message built from it: the document comes from a server.
// The input is the document; the last byte picks a column and the character count text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher_web/serverlist/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  serverlist::ServerListCache cache([] { return int64_t{1}; });
  std::string_view body(reinterpret_cast<const char*>(data), size - 1);
  if (cache.ParseAndStore(body) == 0) {
    int32_t column = static_cast<int8_t>(data[size - 1]) % 6;
    cache.ApplyCharacterCounts(std::to_string(data[size - 1]) + "|1,2|2,-3|" + std::string(body.substr(0, 16)));
    std::string a = cache.BuildMessage(column);
    std::string b = cache.BuildMessage(column);
    if (a.size() != b.size()) __builtin_trap();  // the same list builds the same message size
  }
  return 0;
}
