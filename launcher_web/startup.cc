/*
 * Builds the per-process instance name and lock, records the launcher's arguments for a restart,
 * and runs the launcher. The name, the argument list and the lock are file-level globals set by
 * PrepareProcess and SetProcessArguments and read through the accessors. RunLauncher builds the
 * game log, the publisher and the launcher in that order and tears them down in reverse.
 */
#include "launcher_web/startup.h"

#include <memory>

#include "launcher_web/config_strings.h"
#include "launcher_web/launcher.h"
#include "launcher_web/publisher/publisher_quarn.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace launcher {
namespace {
std::string g_instance_event_name;
std::vector<std::string> g_process_arguments;
// Never released: it lives as long as the process, and the kernel lets go of it at the end.
platform::InstanceLock* g_instance_lock = nullptr;
}  // namespace

std::string BuildInstanceEventName(const std::string& executable_path, uint32_t tick) {
  // The cast turns a tick above INT32_MAX negative, e.g. path "/a/l" with tick 4294967295 gives
  // "/a/l_-1".
  return platform::ToSlashes(executable_path) + "_" + std::to_string(static_cast<int32_t>(tick));
}

const std::string& InstanceEventName() { return g_instance_event_name; }

void PrepareProcess(const std::string& executable_path) {
  g_instance_event_name = BuildInstanceEventName(executable_path, platform::GetTickCount32());
  // Only the first call creates and acquires the lock; later calls rebuild the name only.
  if (g_instance_lock == nullptr) {
    g_instance_lock = new platform::InstanceLock();
    g_instance_lock->Acquire(g_instance_event_name);
  }
  // A path without a parent folder leaves the current directory unchanged.
  std::string folder = platform::ParentFolder(executable_path);
  if (!folder.empty()) platform::SetCurrentDirectory(folder);
}

void SetProcessArguments(const std::string& executable_path, int argc, char** argv) {
  // argv[0] is replaced by the given full path, and each call replaces the whole list.
  g_process_arguments = {executable_path};
  for (int i = 1; i < argc; ++i) g_process_arguments.emplace_back(argv[i]);
}

const std::vector<std::string>& ProcessArguments() { return g_process_arguments; }

std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  // No quoting is added; e.g. {"prog", "-a", "b"} gives "-a b", and argc of 1 or less gives "".
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(' ');
    line += argv[i];
  }
  return line;
}

int RunLauncher(const std::string& command_line, platform::LauncherHost& host) {
  // Declared first, so it is destroyed last: the publisher keeps a reference to it.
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
