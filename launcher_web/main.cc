// ornalaunch: the game launcher.
#include "launcher_web/diagnostics/crash_handler.h"
#include "launcher_web/gtk/desktop_main.h"
#include "launcher_web/startup.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  // First of all, so that any later failure leaves a report and a dump.
  diagnostics::InstallCrashHandler();
  // Kept for the self-update installer, which starts the new launcher with the same arguments.
  launcher::SetProcessArguments(platform::ExecutablePath(), argc, argv);
  return launcher_gtk::DesktopMain(argc, argv);
}
