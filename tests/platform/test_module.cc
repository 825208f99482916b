// A helper module for the signed-file and module tests: built twice with different markers, so
// that a test can tell which of two files was really loaded.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#define ORNA_EXPORT extern "C" __attribute__((visibility("default")))

ORNA_EXPORT int orna_marker() { return TEST_MODULE_MARKER; }

// Writes the marker into the file named by ORNA_TEST_TOUCH, so that a caller that ignores the
// return value can still be checked.
ORNA_EXPORT void orna_touch() {
  const char* path = std::getenv("ORNA_TEST_TOUCH");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "w")) {
    std::fprintf(f, "%d", TEST_MODULE_MARKER);
    std::fclose(f);
  }
}

ORNA_EXPORT void orna_throw() { throw std::runtime_error("module failure"); }
