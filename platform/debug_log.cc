/*
 * Formats debug text to standard error only when enabled.
 */
#include "platform/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace platform {

void DebugOutput(const char* format, ...) {
  // The variable is read once, at the first call.
  static const bool enabled = std::getenv("ORNALAUNCH_DEBUG") != nullptr;
  if (!enabled) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace platform
