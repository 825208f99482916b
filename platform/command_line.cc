#include "platform/command_line.h"

#include <cstring>

namespace platform {

void HideCommandLineArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    // volatile: the stores must happen although nothing in this process reads the bytes again.
    volatile char* p = argv[i];
    for (size_t n = std::strlen(argv[i]); n > 0; --n) *p++ = '\0';
  }
}

}  // namespace platform
