// ornalaunch: the game launcher.
#include "launcher_web/gtk/desktop_main.h"

int main(int argc, char** argv) { return launcher_gtk::DesktopMain(argc, argv); }
