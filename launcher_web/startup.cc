#include "launcher_web/startup.h"

#include <memory>

#include "launcher_web/config_strings.h"
#include "launcher_web/launcher.h"
#include "launcher_web/publisher/publisher_quarn.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace launcher {
namespace {
std::string g_instance_event_name;
}  // namespace

std::string BuildInstanceEventName(const std::string& executable_path, uint32_t tick) {
  return platform::ToSlashes(executable_path) + "_" + std::to_string(static_cast<int32_t>(tick));
}

const std::string& InstanceEventName() { return g_instance_event_name; }

void PrepareProcess(const std::string& executable_path) {
  g_instance_event_name = BuildInstanceEventName(executable_path, platform::GetTickCount32());
  std::string folder = platform::ParentFolder(executable_path);
  if (!folder.empty()) platform::SetCurrentDirectory(folder);
}

std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(' ');
    line += argv[i];
  }
  return line;
}

int RunLauncher(const std::string& command_line, platform::LauncherHost& host) {
  std::unique_ptr<GameLogLibrary> game_log = LinkedGameLogLibrary();
  Publisher_Quarn publisher({LoadConfigNumber(kStrGameCode), GameLogHost()}, host, *game_log);
  int result;
  {
    CLauncher launcher(LoadConfigString(kStrGameExecutable), command_line, publisher, host);
    result = launcher.Run();
  }
  // The publisher goes after the launcher: it logs out of the SDK and finalises the game log.
  return result;
}

}  // namespace launcher
