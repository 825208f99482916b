// The launcher window and its browser, as the shell sees them. The GTK/WebKit adapter implements
// this on the desktop; tests use a fake that records what the launcher did. Every method runs on
// the window thread unless it says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/script.h"
#include "platform/sync.h"

namespace platform {

// The thread that owns the window: posting closures to it (private window messages) and running
// one there while the caller waits (a sent message).
class WindowThread {
 public:
  virtual ~WindowThread() = default;
  // Any thread. The task runs later on the window thread, in posting order.
  virtual void Post(std::function<void()> task) = 0;
  // Any thread. Runs the task on the window thread and returns its result; on the window thread
  // itself it runs at once. Returns 0 without running the task once the loop has ended, or when
  // give_up (polled while waiting) answers true before the task has started.
  virtual intptr_t Send(std::function<intptr_t()> task, std::function<bool()> give_up = nullptr) = 0;
  // Any thread.
  virtual bool IsCurrent() const = 0;
  // A repeating timer; starting an id that runs restarts it.
  virtual void StartTimer(int id, uint32_t period_ms, std::function<void()> tick) = 0;
  virtual void StopTimer(int id) = 0;
  // Any thread. Calls on_ready on the window thread whenever fd can be read (or has hung up or
  // failed), until UnwatchFd; the callback reads what is there, so that it is not called again at
  // once. Returns the watch's id (never 0), or 0 when the watch could not be made. The descriptor
  // stays the caller's and must stay open while watched. A callback that runs a nested loop is
  // not entered again from inside it.
  virtual int WatchFd(int fd, std::function<void()> on_ready) = 0;
  // Any thread. After it returns the callback is not started again; on the window thread it may
  // be called from inside the callback itself.
  virtual void UnwatchFd(int watch) = 0;
};

// How the self-update dialog looks: its text, size, font and colours (Windows colour values, red
// in the low byte).
struct UpdateDialogLook {
  std::string text;
  int width = 0;
  int height = 0;
  int font_size = 0;
  std::string font_name;
  uint32_t back_color = 0;
  uint32_t border_color = 0;
  uint32_t text_color = 0;
};

// Ends the self-update dialog as message 1025 does, with its parameter. Any thread; calls after
// the dialog has ended are ignored.
using UpdateDialogClose = std::function<void(int param)>;
// Starts the update thread for the dialog; false when it cannot start.
using UpdateDialogStart = std::function<bool(UpdateDialogClose close)>;

// What the browser reports to the launcher.
class BrowserEvents {
 public:
  virtual ~BrowserEvents() = default;
  // Before any navigation of any frame; true cancels it.
  virtual bool OnBeforeNavigate(const std::string& url) = 0;
  // A document finished loading (successfully).
  virtual void OnDocumentComplete() = 0;
  // The user or the system asked the window to close.
  virtual void OnCloseRequest() = 0;
  // A left button press at (x, y) in client coordinates, before the page sees it. True starts a
  // move of the window and the page never gets the click.
  virtual bool OnLeftButtonDown(int x, int y) {
    (void)x;
    (void)y;
    return false;
  }
};

// One rectangle of a window shape, in client coordinates: [x, x + width) x [y, y + height).
struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// The process's wait window: a small box with one line of text that lives on a thread of its
// own, so that it stays painted while the window thread is busy. Show and Close run on the
// window thread only, so that there is never more than one popup thread.
class WaitWindow {
 public:
  virtual ~WaitWindow() = default;
  // Closes a shown wait window first, then shows this one centred on the work area and returns
  // once it exists. close_after_seconds 0 keeps it until Close; otherwise it closes itself once
  // more than that many whole seconds have passed. False when its thread could not start.
  virtual bool Show(const std::string& text, int width, int height, int close_after_seconds) = 0;
  // True while a wait window is on screen (its thread runs its loop).
  virtual bool IsOpen() = 0;
  // The close-after value of the window last shown.
  virtual int CloseAfter() = 0;
  // Asks an open wait window to close and waits without limit for its thread; nothing when none
  // is open.
  virtual void Close() = 0;
  // Waits (polling every millisecond) until a window that closes by itself has done so, then for
  // its thread.
  virtual void WaitClosed() = 0;
};

enum class ScriptCallStatus {
  kNoDocument,  // no page document or no script object yet
  kNoFunction,  // the page has no such global function
  kCalled,      // called; *result holds the answer (empty when the function threw)
};

class LauncherHost {
 public:
  virtual ~LauncherHost() = default;

  virtual WindowThread& Thread() = 0;

  // Creates the top-level window with a client area of width x height, hidden. False on failure.
  virtual bool CreateWindow(int width, int height, const std::string& title,
                            BrowserEvents* events) = 0;
  // Creates the browser filling the client area. False on failure.
  virtual bool CreateBrowser() = 0;
  // First navigation; user_agent empty means the browser's own.
  virtual void Navigate(const std::string& url, const std::string& user_agent) = 0;
  // Runs the message loop until the window is destroyed; returns its result.
  virtual int RunMessageLoop() = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimize() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void GetClientSize(int* width, int* height) = 0;
  virtual void SetClientSize(int width, int height) = 0;
  // Centres the window on the work area of its monitor.
  virtual void Center() = 0;
  // Destroys the window; the message loop then ends.
  virtual void Destroy() = 0;
  // An identifier of the window that the page may hand back (an X window id on Linux).
  virtual uint32_t Handle() = 0;
  // Modal message box with an OK button; owned by the launcher window or without owner.
  virtual void MessageBox(const std::string& text, const std::string& caption, bool owned) = 0;

  // Calls a global function of the current page synchronously.
  virtual ScriptCallStatus CallFunction(const std::string& name, const std::vector<ScriptArg>& args,
                                        ScriptValue* result) = 0;
  // The page document's cookie text ("" when there is none).
  virtual std::string DocumentCookie() = 0;

  // Runs the modal self-update dialog: shows it, calls start, and waits until close is called.
  // Returns the negated parameter of close, or -1 when the dialog or its thread cannot start.
  // Without a window of its own (no display, tests) the dialog is not drawn but runs the same.
  virtual int RunUpdateDialog(const UpdateDialogLook& look, const UpdateDialogStart& start) {
    (void)look;
    struct Result {
      Event done{true, false};
      std::atomic<int> param{0};
    };
    auto result = std::make_shared<Result>();
    if (!start || !start([result](int param) {
          if (result->done.IsSet()) return;
          result->param = param;
          result->done.Set();
        })) {
      return -1;
    }
    result->done.Wait();
    return -result->param.load();
  }
  // Shapes the window to the union of the rectangles; an empty list makes it rectangular again.
  virtual void SetShape(const std::vector<ShapeRect>& rects) { (void)rects; }
  // Reads a named resource of type `type` from the resource bundle `bundle` (a file next to the
  // executable). False when the bundle or the resource is missing.
  virtual bool LoadResource(const std::string& bundle, const std::string& type,
                            const std::string& name, std::string* bytes) {
    (void)bundle;
    (void)type;
    (void)name;
    (void)bytes;
    return false;
  }
  // The process's wait window; nullptr when there is none (no display, tests).
  virtual WaitWindow* Wait() { return nullptr; }
};

}  // namespace platform
