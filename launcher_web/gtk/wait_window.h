// CWaitWnd: the wait window of the desktop build. It runs on a thread of its own with its own X
// connection (GTK is single-threaded), so that it stays painted while the window thread is busy
// loading the page. XInitThreads must have been called before any X connection exists.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "launcher_web/gtk/popup_paint.h"
#include "platform/host.h"

typedef struct _GtkWidget GtkWidget;

namespace launcher_gtk {

// Xlib calls that the GTK files need; kept here so that Xlib's macros (Bool, Status, None) never
// meet the launcher's own headers.
// Makes Xlib thread-safe; call first in main, before any X connection exists.
void InitXThreads();
// The X id of a realised GTK widget's window, 0 when it has none or is not on X11.
unsigned long XWindowOf(GtkWidget* widget);

class CWaitWnd : public platform::WaitWindow {
 public:
  explicit CWaitWnd(PopupStyle style);
  // Closes an open window and waits for its thread.
  ~CWaitWnd() override;
  CWaitWnd(const CWaitWnd&) = delete;
  CWaitWnd& operator=(const CWaitWnd&) = delete;

  // Window thread only (Show, Close, WaitClosed). Show returns false when the popup thread could
  // not start or could not reach the display.
  bool Show(const std::string& text, int width, int height, int close_after_seconds) override;
  bool IsOpen() override { return ready_.load(); }
  int CloseAfter() override { return close_after_; }
  void Close() override;
  void WaitClosed() override;

  // The X id of the open popup window, 0 when none (any thread).
  unsigned long XWindow() const { return xwindow_.load(); }

 private:
  // The popup thread: creates, centres and shows the window, then serves X events until asked
  // to close or until its close-after time has passed.
  void Run(std::string text, int width, int height, int close_after, long start_time);
  void Join();

  const PopupStyle style_;
  // Set while the popup thread runs its loop ("ready event").
  std::atomic<bool> ready_{false};
  std::atomic<bool> start_failed_{false};
  std::atomic<unsigned long> xwindow_{0};
  int close_after_ = 0;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] asks the popup to close (message 1025)
  std::thread thread_;
};

}  // namespace launcher_gtk
