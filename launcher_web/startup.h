// The process's start-up and run step, kept apart from main() so that they can be tested.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host.h"

namespace launcher {

// The per-process instance name: the executable path with forward slashes, "_", and the tick
// count formatted as a signed 32-bit number ("%s_%d").
std::string BuildInstanceEventName(const std::string& executable_path, uint32_t tick);

// The name built at start-up (empty before); handed to the self-update installer.
const std::string& InstanceEventName();

// Start-up steps 3 and 4: builds InstanceEventName, takes the instance lock of that name (held
// until the process ends, so that the self-update installer can wait for the end) and makes the
// executable's folder the current directory. Failures are not fatal, as before.
void PrepareProcess(const std::string& executable_path);

// The launcher's own command line for a restart after a self-update: its full path, then the
// arguments it was started with (argv[1..]). Set once by main().
void SetProcessArguments(const std::string& executable_path, int argc, char** argv);
const std::vector<std::string>& ProcessArguments();

// The command line as the launcher keeps it: the arguments after the program name joined by
// single spaces.
std::string JoinCommandLine(int argc, char** argv);

// The run step: constructs the publisher (Publisher_Quarn on the linked login SDK and game log
// library) and the launcher, runs it, destroys the launcher and then the publisher. Returns the
// exit code.
int RunLauncher(const std::string& command_line, platform::LauncherHost& host);

}  // namespace launcher
