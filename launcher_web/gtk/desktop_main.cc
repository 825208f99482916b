#include "launcher_web/gtk/desktop_main.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "launcher_web/config_strings.h"
#include "launcher_web/gtk/launcher_window.h"
#include "launcher_web/gtk/wait_window.h"
#include "launcher_web/startup.h"
#include "platform/command_line.h"
#include "platform/paths.h"

namespace launcher_gtk {

int DesktopMain(int argc, char** argv) {
  const std::string command_line = launcher::JoinCommandLine(argc, argv);
  // The command line carries the player's authentication: keep it out of the process list.
  platform::HideCommandLineArguments(argc, argv);
  // The wait window talks to X from its own thread.
  InitXThreads();
  // Only X11 lets a program place its own window (centring) and shape it.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "ornalaunch: cannot open the display\n");
    return -1;
  }
  PopupStyle style;
  style.font_height = launcher::LoadConfigNumber(launcher::kStrWaitFontHeight);
  style.font_face = launcher::LoadConfigString(launcher::kStrWaitFontFace);
  style.background = launcher::LoadConfigColour(launcher::kStrWaitBackground);
  style.border = launcher::LoadConfigColour(launcher::kStrWaitBorder);
  style.text = launcher::LoadConfigColour(launcher::kStrWaitTextColour);
  CWaitWnd wait(style);
  // Start-up step 2: "Loading..." until the page's first document has completed.
  wait.Show(launcher::LoadConfigString(launcher::kStrWaitLoading),
            launcher::LoadConfigNumber(launcher::kStrWaitWidth),
            launcher::LoadConfigNumber(launcher::kStrWaitHeight), 0);
  launcher::PrepareProcess(platform::ExecutablePath());
  int result;
  {
    GtkLauncherHost host(&wait);
    result = launcher::RunLauncher(command_line, host);
  }
  wait.Close();
  return result;
}

}  // namespace launcher_gtk
