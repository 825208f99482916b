// The desktop entry of ornalaunch: the start-up steps that need the display, then the run step
// on the GTK launcher window. Kept apart from main() so that main() includes no GTK.
#pragma once

namespace launcher_gtk {

// Returns the process exit code: -1 when no X display can be opened (no window can be created).
int DesktopMain(int argc, char** argv);

}  // namespace launcher_gtk
