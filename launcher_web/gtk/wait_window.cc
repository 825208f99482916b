/*
 * Shows the wait popup on a thread of its own. Show opens a non-blocking close pipe, starts Run
 * and spins until Run reports either the window mapped (ready_) or a failed start (start_failed_).
 * Run opens a private X connection and places an override-redirect window in the middle of the
 * work area. It paints the window with PaintPopup on each final Expose, raises it whenever it is
 * obscured, and polls the X socket and the pipe. Close writes one byte to the pipe and joins;
 * WaitClosed waits for Run to leave on its own; Join closes both pipe ends, so each Show starts
 * with a fresh pipe.
 */
#include "launcher_web/gtk/wait_window.h"

#include <gtk/gtk.h>

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace launcher_gtk {
namespace {

// The area not covered by panels: _NET_WORKAREA of the first desktop when a window manager
// publishes it, else the whole screen.
void WorkArea(Display* display, int screen, int* x, int* y, int* width, int* height) {
  *x = 0;
  *y = 0;
  *width = DisplayWidth(display, screen);
  *height = DisplayHeight(display, screen);
  // only_if_exists is True, so no atom is created here; None means no window manager has made one,
  // and the whole screen is kept.
  Atom workarea = XInternAtom(display, "_NET_WORKAREA", True);
  if (workarea == None) return;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for four 32-bit items from offset 0: the x, y, width and height of the first desktop.
  // Xlib hands format-32 data back as an array of long, hence the cast below.
  if (XGetWindowProperty(display, RootWindow(display, screen), workarea, 0, 4, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count >= 4) {
    const long* v = reinterpret_cast<const long*>(data);
    *x = static_cast<int>(v[0]);
    *y = static_cast<int>(v[1]);
    *width = static_cast<int>(v[2]);
    *height = static_cast<int>(v[3]);
  }
  // Data may come back even when the checks above reject it, so it is freed in either case.
  if (data != nullptr) XFree(data);
}

// Centres size in the area, then clamps it into the area; when size exceeds the area the last
// clamp wins. Example: origin 0, area 1920, size 400 gives 760. Origin 0, area 300, size 400 gives
// -50, which the first clamp moves to -100 and the second to 0.
int CentredOrigin(int area_origin, int area_size, int size) {
  int pos = area_origin + (area_size - size) / 2;
  if (pos + size > area_origin + area_size) pos = area_origin + area_size - size;
  if (pos < area_origin) pos = area_origin;
  return pos;
}

}  // namespace

void InitXThreads() { XInitThreads(); }

// Returns 0 for a null widget, for an unrealised one with no GdkWindow yet, and for a window of
// another GDK backend.
unsigned long XWindowOf(GtkWidget* widget) {
  GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return GDK_WINDOW_XID(window);
}

CWaitWnd::CWaitWnd(PopupStyle style) : style_(std::move(style)) {}

CWaitWnd::~CWaitWnd() { Close(); }

bool CWaitWnd::Show(const std::string& text, int width, int height, int close_after_seconds) {
  Close();  // a shown window makes room for the new one
  // The pipe must exist before the thread starts, since Run polls wake_[0]; O_NONBLOCK keeps
  // Close's write from blocking.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  close_after_ = close_after_seconds;
  start_failed_ = false;
  // Taken on the calling thread, so the close-after count starts at Show and not when the popup
  // thread gets going.
  long start_time = static_cast<long>(std::time(nullptr));
  try {
    thread_ = std::thread(&CWaitWnd::Run, this, text, width, height, close_after_seconds, start_time);
  } catch (...) {
    // No thread exists, so Join only closes the pipe.
    Join();
    return false;
  }
  // Polls in 1 ms steps; Run sets ready_ once the window is mapped, or start_failed_ when it
  // cannot open the display or the size is not positive.
  while (!ready_.load() && !start_failed_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (start_failed_.load()) {
    Join();
    return false;
  }
  return true;
}

void CWaitWnd::Close() {
  // Without a running thread there is nothing to wake, and wake_ may already be closed.
  if (!thread_.joinable()) return;
  char byte = 1;
  // Any byte wakes the poll in Run; its value is never read.
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
  Join();
}

void CWaitWnd::WaitClosed() {
  while (ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Join();
}

void CWaitWnd::Join() {
  if (thread_.joinable()) thread_.join();
  // Both ends are reset to -1, so a later Close or Join never closes a descriptor twice.
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void CWaitWnd::Run(std::string text, int width, int height, int close_after, long start_time) {
  Display* display = XOpenDisplay(nullptr);
  // A zero or negative size is refused before any window exists, the same as a missing display.
  if (display == nullptr || width <= 0 || height <= 0) {
    if (display != nullptr) XCloseDisplay(display);
    start_failed_ = true;
    return;
  }
  int screen = DefaultScreen(display);
  int ax, ay, aw, ah;
  WorkArea(display, screen, &ax, &ay, &aw, &ah);
  XSetWindowAttributes attributes{};
  // override_redirect keeps the window manager from framing or moving the window, so the centred
  // position below is final.
  attributes.override_redirect = True;
  attributes.event_mask = ExposureMask | VisibilityChangeMask | StructureNotifyMask;
  attributes.background_pixmap = None;  // painted only by us
  Window window = XCreateWindow(display, RootWindow(display, screen), CentredOrigin(ax, aw, width),
                                CentredOrigin(ay, ah, height), width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWEventMask | CWBackPixmap, &attributes);
  XStoreName(display, window, text.c_str());
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  // The map is flushed before the surface is made and ready_ is set, so Show returns with the
  // window already requested on screen.
  XMapRaised(display, window);
  XFlush(display);
  cairo_surface_t* surface =
      cairo_xlib_surface_create(display, window, DefaultVisual(display, screen), width, height);
  // xwindow_ is published before ready_, so a caller that sees IsOpen also finds the window id.
  xwindow_ = window;
  ready_ = true;

  // Captures by reference; it is only called inside this function while surface and display are
  // alive.
  auto paint = [&] {
    cairo_t* cr = cairo_create(surface);
    PaintPopup(cr, width, height, style_, text);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    XFlush(display);
  };

  bool open = true;
  while (open) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // count 0 marks the last Expose of a series, so the whole popup is repainted once instead of
      // once per rectangle.
      if (event.type == Expose && event.xexpose.count == 0) paint();
      // Covered by another window: come back on top.
      if (event.type == VisibilityNotify && event.xvisibility.state != VisibilityUnobscured) {
        XRaiseWindow(display, window);
        XFlush(display);
      }
    }
    // Events are drained before poll, because events XPending has already read off the socket
    // would not make poll return.
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The close-after check runs every 100 ms, as the popup's timer did.
    int timeout = close_after > 0 ? 100 : -1;
    int n = poll(fds, 2, timeout);
    // EINTR just goes round the loop again; any other poll error ends the popup at once.
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) open = false;
    if (fds[0].revents & (POLLERR | POLLHUP)) open = false;
    if (close_after > 0) {
      // Whole seconds from time(); with close_after 3 and a start at 100, the strict comparison
      // means the first check at 104 or later closes the window.
      long elapsed = static_cast<long>(std::time(nullptr)) - start_time;
      if (elapsed > close_after) open = false;
    }
  }
  // ready_ drops before the window is torn down, so IsOpen answers false and WaitClosed moves on
  // to its join while cleanup finishes.
  ready_ = false;
  xwindow_ = 0;
  cairo_surface_destroy(surface);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

}  // namespace launcher_gtk
