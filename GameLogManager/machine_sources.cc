// Where the game log library reads the machine on Linux: the process command line, the client
// environment string, the machine id and a high-resolution counter.
#include <time.h>

#include <fstream>
#include <sstream>

#include "GameLogManager/client_environment.h"
#include "GameLogManager/game_log_manager.h"
#include "GameLogManager/machine_id.h"
#include "platform/text.h"

namespace stagelog {
namespace {

std::string ProcessCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string line = raw.str();
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

bool MonotonicCounter(uint64_t* out) {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *out = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

}  // namespace

MachineSources DefaultMachineSources() {
  MachineSources sources;
  sources.command_line = &ProcessCommandLine;
  sources.environment = [] { return platform::Utf8ToUtf16(FormatClientEnvironment(ReadClientEnvironment(""))); };
  sources.machine_id = [] { return platform::Utf8ToUtf16(ReadMachineId("")); };
  sources.performance_counter = &MonotonicCounter;
  return sources;
}

}  // namespace stagelog
