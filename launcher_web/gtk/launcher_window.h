// The launcher window of the desktop build: a borderless GTK window whose whole client area is a
// WebKitWebView. It implements the host interface that CLauncher drives; everything runs on the
// window thread (the thread that called gtk_init) unless a comment says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher_web/gtk/window_thread.h"
#include "platform/host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace launcher_gtk {

class GtkLauncherHost : public platform::LauncherHost {
 public:
  // wait: the process's wait window, or nullptr; it outlives the host.
  explicit GtkLauncherHost(platform::WaitWindow* wait);
  ~GtkLauncherHost() override;
  GtkLauncherHost(const GtkLauncherHost&) = delete;
  GtkLauncherHost& operator=(const GtkLauncherHost&) = delete;

  platform::WindowThread& Thread() override { return thread_; }
  bool CreateWindow(int width, int height, const std::string& title,
                    platform::BrowserEvents* events) override;
  bool CreateBrowser() override;
  // user_agent goes into the view's settings, so it is sent with every request of the page.
  void Navigate(const std::string& url, const std::string& user_agent) override;
  int RunMessageLoop() override;
  void Show() override;
  void Hide() override;
  void Minimize() override;
  void SetTitle(const std::string& title) override;
  void GetClientSize(int* width, int* height) override;
  void SetClientSize(int width, int height) override;
  void Center() override;
  void Destroy() override;
  uint32_t Handle() override;
  void MessageBox(const std::string& text, const std::string& caption, bool owned) override;
  // Runs nested main-loop iterations until the page has answered; other page events and posted
  // tasks can run meanwhile.
  platform::ScriptCallStatus CallFunction(const std::string& name,
                                          const std::vector<platform::ScriptArg>& args,
                                          platform::ScriptValue* result) override;
  std::string DocumentCookie() override;
  void SetShape(const std::vector<platform::ShapeRect>& rects) override;
  // Bundles are GResource files next to the executable; a resource is found at "/TYPE/NAME".
  bool LoadResource(const std::string& bundle, const std::string& type, const std::string& name,
                    std::string* bytes) override;
  platform::WaitWindow* Wait() override { return wait_; }
  // The self-update dialog (CUpdateDlg), modal over the launcher window.
  int RunUpdateDialog(const platform::UpdateDialogLook& look,
                      const platform::UpdateDialogStart& start) override;

  GtkWindowThread& gtk_thread() { return thread_; }
  // The GTK window and the view (nullptr before creation and after destruction).
  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Signal handlers (window thread).
  bool OnDecidePolicy(const std::string& url, bool* ignore_now);
  void OnCommitted() { has_document_ = true; }
  void OnLoadStarted() { load_failed_ = false; }
  void OnLoadFailed() { load_failed_ = true; }
  void OnLoadFinished();
  bool OnButtonPress(int button, bool single, double x, double y, double x_root, double y_root,
                     uint32_t time);
  void OnDestroyed();
  void DispatchLater(const std::string& url);

 private:
  GtkWindowThread thread_;
  platform::WaitWindow* const wait_;
  platform::BrowserEvents* events_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool has_document_ = false;
  bool load_failed_ = false;
  bool destroyed_ = false;
};

// Moves a realised window of width x height so that it is centred on the work area of its
// monitor, kept inside that area right and bottom first, then left and top.
void CenterOnWorkArea(GtkWidget* window, int width, int height);

// True for a URL of the page command scheme; such navigations are refused at once and dispatched
// after the script that caused them has returned.
bool IsCommandScheme(const std::string& url);

}  // namespace launcher_gtk
