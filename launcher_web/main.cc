// ornalaunch: the game launcher.
#include <cstdio>

#include "launcher_web/diagnostics/crash_handler.h"
#include "launcher_web/startup.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/task_loop.h"

namespace {

// Until the desktop window adapter is linked in, the launcher has no window to create: window
// creation fails and the process ends with -1, as it would without a display.
class NoDisplayHost : public platform::LauncherHost {
 public:
  platform::WindowThread& Thread() override { return loop_; }
  bool CreateWindow(int, int, const std::string&, platform::BrowserEvents*) override {
    std::fprintf(stderr, "ornalaunch: no window adapter in this build\n");
    return false;
  }
  bool CreateBrowser() override { return false; }
  void Navigate(const std::string&, const std::string&) override {}
  int RunMessageLoop() override { return 0; }
  void Show() override {}
  void Hide() override {}
  void Minimize() override {}
  void SetTitle(const std::string&) override {}
  void GetClientSize(int* width, int* height) override { *width = *height = 0; }
  void SetClientSize(int, int) override {}
  void Center() override {}
  void Destroy() override {}
  uint32_t Handle() override { return 0; }
  void MessageBox(const std::string& text, const std::string& caption, bool) override {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  }
  platform::ScriptCallStatus CallFunction(const std::string&, const std::vector<platform::ScriptArg>&,
                                          platform::ScriptValue*) override {
    return platform::ScriptCallStatus::kNoDocument;
  }
  std::string DocumentCookie() override { return std::string(); }

 private:
  platform::TaskLoop loop_;
};

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that any later failure leaves a report and a dump.
  diagnostics::InstallCrashHandler();
  launcher::SetProcessArguments(platform::ExecutablePath(), argc, argv);
  launcher::PrepareProcess(platform::ExecutablePath());
  NoDisplayHost host;
  const std::string command_line = launcher::JoinCommandLine(argc, argv);
  // The command line carries the player's authentication: keep it out of the process list.
  platform::HideCommandLineArguments(argc, argv);
  return launcher::RunLauncher(command_line, host);
}
