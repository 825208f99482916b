// Debug lines for developers ("Retry download : %d" and the like). They go to standard error
// only when ORNALAUNCH_DEBUG is set; the launcher keeps no log file.
#pragma once

namespace platform {

void DebugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
