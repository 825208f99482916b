// The process's own command line as other local users see it (/proc/PID/cmdline).
#pragma once

namespace platform {

// Overwrites the bytes of argv[1..argc-1] in place, so that the process list no longer shows the
// arguments (the authentication text among them). Call it after the arguments have been copied;
// argv[0] stays. Main thread, before other threads read argv.
void HideCommandLineArguments(int argc, char** argv);

}  // namespace platform
