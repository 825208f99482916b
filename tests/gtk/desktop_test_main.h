// The main function of a desktop test program: a private Xvfb on the first free display of the
// program's range, Xlib made thread-safe, GTK on the X11 backend, then the tests. The display
// must exist before GTK starts, so the server is started here rather than as a registered
// environment.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "gtk/xvfb_env.h"
#include "launcher_web/gtk/wait_window.h"

namespace testing_support {

inline int RunDesktopTests(int argc, char** argv, int first_display, int last_display) {
  ::testing::InitGoogleTest(&argc, argv);
  XvfbEnvironment xvfb(first_display, last_display);
  xvfb.SetUp();
  launcher_gtk::InitXThreads();
  gdk_set_allowed_backends("x11");
  int rc = 1;
  if (gtk_init_check(&argc, &argv)) {
    rc = RUN_ALL_TESTS();
  } else {
    std::fprintf(stderr, "no X display for the desktop tests\n");
  }
  xvfb.TearDown();
  return rc;
}

}  // namespace testing_support
