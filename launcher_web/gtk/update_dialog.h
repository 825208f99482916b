// CUpdateDlg: the modal self-update dialog of the desktop build, painted like the wait window.
// It runs on the window thread; the update thread reports to it by posting message 1025.
#pragma once

#include <functional>
#include <string>

#include "launcher_web/gtk/popup_paint.h"
#include "launcher_web/gtk/window_thread.h"

typedef struct _GtkWidget GtkWidget;

namespace launcher_gtk {

class CUpdateDlg {
 public:
  // Posts message 1025 with its first parameter to the dialog; callable from any thread.
  using CloseFn = std::function<void(int param)>;
  // Starts the update thread for the dialog; false when it cannot start (the dialog ends -1).
  using StartFn = std::function<bool(CloseFn close)>;

  CUpdateDlg(GtkWindowThread& thread, PopupStyle style, std::string text, int width, int height);
  CUpdateDlg(const CUpdateDlg&) = delete;
  CUpdateDlg& operator=(const CUpdateDlg&) = delete;

  // Window thread. Shows the dialog modally (owned by owner, may be nullptr), centred on the
  // work area, calls start and runs a nested loop until message 1025 arrives. Enter, Escape and
  // the window manager's close button do not end it. Returns the negated parameter of 1025, or
  // -1 when the dialog or its thread cannot be started. close stays safe to call after the
  // dialog has ended (later messages are ignored).
  int DoModal(GtkWidget* owner, const StartFn& start);

  // The dialog's GTK window while it runs (tests), else nullptr.
  GtkWidget* window() const { return window_; }

 private:
  GtkWindowThread& thread_;
  const PopupStyle style_;
  const std::string text_;
  const int width_;
  const int height_;
  GtkWidget* window_ = nullptr;
};

}  // namespace launcher_gtk
