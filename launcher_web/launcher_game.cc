// What the game session asks of the launcher window: its page calls, the game paths and texts
// the page set, the patch worker, and the settings.
#include "launcher_web/config_strings.h"
#include "launcher_web/launcher.h"
#include "platform/paths.h"

namespace launcher {

int CLauncher::CallScript(const std::string& function, const std::vector<platform::ScriptArg>& args,
                          platform::ScriptValue* result) {
  return page_.CallScript(function, args, result);
}

bool CLauncher::GetScriptString(const std::string& function, std::string* out, bool show_error) {
  return page_.GetScriptString(function, out, show_error);
}

void CLauncher::SendGameEnd(uint16_t code, uint32_t detail) { page_.SendGameEnd(code, detail); }

void CLauncher::GetLink(bool quest, const std::vector<platform::ScriptArg>& args, std::string* link,
                        std::string* extra) {
  LinkAnswer answer = GetLinkAnswer(quest, args);
  *link = answer.link;
  *extra = answer.extra;
}

std::string CLauncher::GameExecutable() {
  ResolveGamePaths();
  // The configured name uses "\" (string 304); the process start wants the path of this system.
  return platform::ToSlashes(game_executable_);
}

std::string CLauncher::GameFolder() {
  ResolveGamePaths();
  return platform::ToSlashes(game_folder_);
}

bool CLauncher::UseBackgroundDownload() {
  std::optional<int32_t> use = settings_.Find("use_bg_download");
  return use.has_value() && *use != 0;
}

void CLauncher::ShowClosingWindow() {
  // Without a wait window (no display, tests) the end of the game is reported all the same.
  platform::WaitWindow* wait = host_.Wait();
  if (wait == nullptr) return;
  wait->Show(LoadConfigString(kStrWaitClosing), LoadConfigNumber(kStrWaitWidth),
             LoadConfigNumber(kStrWaitHeight), LoadConfigNumber(kStrClosingSeconds));
}

}  // namespace launcher
