// Copies its arguments, hides them, and prints what /proc/self/cmdline shows afterwards (NULs as
// "|"), then the copy it kept.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/command_line.h"

int main(int argc, char** argv) {
  std::string kept;
  for (int i = 1; i < argc; ++i) kept += std::string(i > 1 ? " " : "") + argv[i];
  platform::HideCommandLineArguments(argc, argv);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  std::string shown = raw.str();
  for (char& c : shown) {
    if (c == '\0') c = '|';
  }
  std::cout << shown << "\n" << kept << "\n";
  return 0;
}
