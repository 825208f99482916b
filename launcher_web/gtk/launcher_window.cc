/*
 * Adapts GTK and WebKitGTK to the launcher host interface: static signal trampolines turn each
 * window and view signal into a member call on the GtkLauncherHost passed as user data.
 * CreateWindow must run before CreateBrowser, which needs window_, and page calls answer
 * kNoDocument until a load has committed. Command URLs and close requests are not handled inside
 * the signal; DispatchLater posts them to the window thread so BrowserEvents runs after the
 * triggering script or signal has returned. Script calls are made synchronous by nested
 * main-context iteration, and the destroy signal clears the widget pointers and quits the window
 * thread.
 */
#include "launcher_web/gtk/launcher_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <strings.h>

#include <cstring>

#include "launcher_web/gtk/update_dialog.h"
#include "launcher_web/gtk/wait_window.h"
#include "platform/script.h"

namespace launcher_gtk {
namespace {

// The page never shows scroll bars, whatever its size (the host flag "no scroll bars").
constexpr char kNoScrollBars[] =
    "::-webkit-scrollbar { display: none !important; width: 0 !important; height: 0 !important; }";

// Turns signal user data back into the host; each connection in this file passes the host itself.
GtkLauncherHost* Self(gpointer data) { return static_cast<GtkLauncherHost*>(data); }

// Only navigation and new-window decisions reach the host; returning FALSE for any other type,
// such as a response decision, leaves WebKit's default in place.
gboolean OnDecidePolicySignal(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  bool ignore = false;
  // A request without a URI is passed on as an empty string, which is never a command URL.
  Self(data)->OnDecidePolicy(uri != nullptr ? uri : "", &ignore);
  // The host's return value is not used here; only ignore decides, and TRUE then stops any further
  // handler from deciding again.
  if (ignore) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// window.open: only command URLs mean something to the launcher; no new window is opened.
GtkWidget* OnCreateSignal(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // Any URL that is not a command is dropped here, and a command goes straight to the posted path
  // without asking OnDecidePolicy.
  if (uri != nullptr && IsCommandScheme(uri)) Self(data)->DispatchLater(uri);
  return nullptr;
}

// STARTED clears load_failed_, COMMITTED sets has_document_ which page calls require, FINISHED
// reports completion; other events such as REDIRECTED are ignored.
void OnLoadChangedSignal(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  switch (event) {
    case WEBKIT_LOAD_STARTED: Self(data)->OnLoadStarted(); break;
    case WEBKIT_LOAD_COMMITTED: Self(data)->OnCommitted(); break;
    case WEBKIT_LOAD_FINISHED: Self(data)->OnLoadFinished(); break;
    default: break;
  }
}

gboolean OnLoadFailedSignal(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  // Sets load_failed_, so the FINISHED event that still follows a failure does not report a
  // completed document.
  Self(data)->OnLoadFailed();
  // Handled: WebKit's own error page would be a second load that completes, and the launcher
  // would take it for its page.
  return TRUE;
}

gboolean OnContextMenuSignal(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
  return TRUE;  // handled: no context menu, ever
}

// TRUE stops the event for F5 only; every other key goes on to the view.
gboolean OnKeyPressSignal(GtkWidget*, GdkEventKey* event, gpointer) {
  // F5 would reload the page under the launcher's feet.
  return event->keyval == GDK_KEY_F5 ? TRUE : FALSE;
}

// event->type tells a plain single press from the double and triple press events GTK also delivers
// here; TRUE keeps the press from the view once a window drag has begun.
gboolean OnButtonPressSignal(GtkWidget*, GdkEventButton* event, gpointer data) {
  return Self(data)->OnButtonPress(event->button, event->type == GDK_BUTTON_PRESS, event->x,
                                   event->y, event->x_root, event->y_root, event->time)
             ? TRUE
             : FALSE;
}

gboolean OnDeleteSignal(GtkWidget*, GdkEvent*, gpointer data) {
  // The launcher decides when the window really goes (a patch worker may still hold it).
  Self(data)->DispatchLater("");
  // TRUE keeps GTK from destroying the window; the empty URL makes the posted task call
  // OnCloseRequest.
  return TRUE;
}

// Runs for every destruction, including those started by Destroy and by the host's destructor.
void OnDestroySignal(GtkWidget*, gpointer data) { Self(data)->OnDestroyed(); }

// Completion record for one asynchronous evaluation; it lives on the caller's stack while the
// caller spins the main context until done, and the caller releases value.
struct PendingScript {
  bool done = false;
  JSCValue* value = nullptr;
  bool failed = false;
};

// done is set last, after value and failed, so the waiting loop reads both in their final state;
// on error value is nullptr by the GIO convention.
void OnScriptFinished(GObject* object, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingScript*>(data);
  GError* error = nullptr;
  pending->value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (error != nullptr) {
    pending->failed = true;
    g_error_free(error);
  }
  pending->done = true;
}

// undefined, null and a missing value all become Empty; arrays, objects and functions become
// Object without their contents; the string copy from jsc_value_to_string is freed after being
// copied.
platform::ScriptValue ToScriptValue(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
    return platform::ScriptValue::Empty();
  }
  if (jsc_value_is_boolean(value)) return platform::ScriptValue::Bool(jsc_value_to_boolean(value));
  if (jsc_value_is_number(value)) return platform::ScriptValue::Number(jsc_value_to_double(value));
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    platform::ScriptValue out = platform::ScriptValue::String(text != nullptr ? text : "");
    g_free(text);
    return out;
  }
  return platform::ScriptValue::Object();
}

}  // namespace

// Case-insensitive test of the first eight characters: "COMMAND:run" matches, while "command"
// fails the length check with seven characters.
bool IsCommandScheme(const std::string& url) {
  return url.size() >= 8 && strncasecmp(url.c_str(), "command:", 8) == 0;
}

GtkLauncherHost::GtkLauncherHost(platform::WaitWindow* wait) : wait_(wait) {}

// Destroying emits destroy, so OnDestroyed clears window_ and view_ and quits thread_ within this
// call; the local copy keeps the pointer being passed apart from the member that is reset.
GtkLauncherHost::~GtkLauncherHost() {
  if (window_ != nullptr) {
    GtkWidget* window = window_;
    gtk_widget_destroy(window);
  }
}

// Zero or negative sizes are refused before anything is created. events_ is stored first so that
// signals of the new window reach the launcher; the icon is set by theme name and, when the
// bundled 128-pixel image loads, from that image, while a failed lookup only frees its error.
bool GtkLauncherHost::CreateWindow(int width, int height, const std::string& title,
                                   platform::BrowserEvents* events) {
  if (width <= 0 || height <= 0) return false;
  events_ = events;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) return false;
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_widget_set_size_request(window_, width, height);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "ornalaunch");
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/org/orna/launcher/icon128.png", &error);
  if (icon != nullptr) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  } else if (error != nullptr) {
    g_error_free(error);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteSignal), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroySignal), this);
  // Realised now, so that the window has its X id and a monitor before it is shown.
  gtk_widget_realize(window_);
  return true;
}

// Requires CreateWindow first. The user content manager carries the scroll-bar style sheet into
// every frame; the local references to the sheet and the manager are released once handed over.
bool GtkLauncherHost::CreateBrowser() {
  if (window_ == nullptr) return false;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
      kNoScrollBars, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr,
      nullptr);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  webkit_user_style_sheet_unref(sheet);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  if (view == nullptr) return false;
  view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Composited rendering needs GL, which a virtual or remote display often lacks (the page then
  // stays blank); the launcher page is light enough for software painting everywhere.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Command URLs may come through window.open without a user gesture.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Every handler receives the host as user data, so the host has to outlive the view.
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicySignal), this);
  g_signal_connect(view, "create", G_CALLBACK(OnCreateSignal), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChangedSignal), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailedSignal), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenuSignal), this);
  // Connected before WebKit's own handlers run (they are class handlers, run last).
  g_signal_connect(view, "key-press-event", G_CALLBACK(OnKeyPressSignal), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnButtonPressSignal), this);
  // The view fills the window's only child slot; the window itself stays hidden until Show.
  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);
  return true;
}

// Does nothing before CreateBrowser; an empty user agent leaves the current setting unchanged.
void GtkLauncherHost::Navigate(const std::string& url, const std::string& user_agent) {
  if (view_ == nullptr) return;
  if (!user_agent.empty()) {
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), user_agent.c_str());
  }
  webkit_web_view_load_uri(view_, url.c_str());
}

// Hands control to thread_.Run; OnDestroyed calls thread_.Quit when the window goes. The exit code
// is 0 in every case, and without a window Run is never entered.
int GtkLauncherHost::RunMessageLoop() {
  if (window_ == nullptr) return 0;
  thread_.Run();
  return 0;
}

void GtkLauncherHost::Show() {
  if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
}

void GtkLauncherHost::Hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

void GtkLauncherHost::Minimize() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkLauncherHost::SetTitle(const std::string& title) {
  if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

// Reports the size requested through CreateWindow or SetClientSize, not the allocated size, so it
// is known before the window is mapped; 0 x 0 without a window.
void GtkLauncherHost::GetClientSize(int* width, int* height) {
  *width = *height = 0;
  if (window_ == nullptr) return;
  gtk_widget_get_size_request(window_, width, height);
}

void GtkLauncherHost::SetClientSize(int width, int height) {
  // Non-positive sizes and a missing window leave everything unchanged.
  if (window_ == nullptr || width <= 0 || height <= 0) return;
  gtk_widget_set_size_request(window_, width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

// Needs a realised window, otherwise it returns without moving; the primary monitor is the
// fallback. Example: work area x 0, width 1920, window 800 gives x = (1920 - 800) / 2 = 560; a
// window 2000 wide gives -40, the right clamp makes it -80 and the left clamp 0, so an oversized
// window is pinned to the top-left corner.
void CenterOnWorkArea(GtkWidget* window, int width, int height) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr) return;
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int x = area.x + (area.width - width) / 2;
  int y = area.y + (area.height - height) / 2;
  if (x + width > area.x + area.width) x = area.x + area.width - width;
  if (x < area.x) x = area.x;
  if (y + height > area.y + area.height) y = area.y + area.height - height;
  if (y < area.y) y = area.y;
  gtk_window_move(GTK_WINDOW(window), x, y);
}

// Centres on the requested size from GetClientSize rather than the current allocation.
void GtkLauncherHost::Center() {
  if (window_ == nullptr) return;
  int width = 0, height = 0;
  GetClientSize(&width, &height);
  CenterOnWorkArea(window_, width, height);
}

// The pointers are cleared by OnDestroyed through the destroy signal, not here.
void GtkLauncherHost::Destroy() {
  if (window_ == nullptr) return;
  gtk_widget_destroy(window_);
}

// Afterwards every method that checks window_ or view_ does nothing, page calls return
// kNoDocument, and tasks already posted skip BrowserEvents because of destroyed_.
void GtkLauncherHost::OnDestroyed() {
  window_ = nullptr;
  view_ = nullptr;
  has_document_ = false;
  destroyed_ = true;
  thread_.Quit();
}

// The value XWindowOf gives for the window, cast to 32 bits; 0 when there is no window.
uint32_t GtkLauncherHost::Handle() {
  if (window_ == nullptr) return 0;
  return static_cast<uint32_t>(XWindowOf(window_));
}

// owned makes the dialog transient for the launcher window when one exists, otherwise it has no
// parent; gtk_dialog_run blocks in a nested loop until OK or close, and GTK events keep being
// processed meanwhile.
void GtkLauncherHost::MessageBox(const std::string& text, const std::string& caption, bool owned) {
  GtkWidget* dialog = gtk_message_dialog_new(owned && window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
                                             GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

platform::ScriptCallStatus GtkLauncherHost::CallFunction(const std::string& name,
                                                         const std::vector<platform::ScriptArg>& args,
                                                         platform::ScriptValue* result) {
  // Before the first commit or after destruction nothing is evaluated.
  if (view_ == nullptr || !has_document_) return platform::ScriptCallStatus::kNoDocument;
  std::string script = platform::BuildScriptCall(name, args);
  PendingScript pending;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, OnScriptFinished, &pending);
  // Page calls are synchronous for the launcher: spin the loop until the page has answered.
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  if (pending.failed) {
    // The wrapper itself cannot throw, so an error is the function's own exception, unless the
    // page went away meanwhile.
    if (view_ == nullptr || !has_document_) return platform::ScriptCallStatus::kNoDocument;
    *result = platform::ScriptValue::Empty();
    return platform::ScriptCallStatus::kCalled;
  }
  platform::ScriptCallStatus status = platform::ScriptCallStatus::kNoFunction;
  // The evaluated script's result is read as an array [found, answer]: [true, 5] gives kCalled
  // with Number 5, while [false] or any other shape gives kNoFunction and leaves *result
  // untouched.
  if (pending.value != nullptr && jsc_value_is_array(pending.value)) {
    // Property getters return new references, each released below.
    JSCValue* found = jsc_value_object_get_property_at_index(pending.value, 0);
    if (found != nullptr && jsc_value_is_boolean(found) && jsc_value_to_boolean(found)) {
      JSCValue* answer = jsc_value_object_get_property_at_index(pending.value, 1);
      *result = ToScriptValue(answer);
      if (answer != nullptr) g_object_unref(answer);
      status = platform::ScriptCallStatus::kCalled;
    }
    if (found != nullptr) g_object_unref(found);
  }
  if (pending.value != nullptr) g_object_unref(pending.value);
  return status;
}

// Waits like CallFunction; no document, a failed evaluation or a non-string result all give an
// empty string.
std::string GtkLauncherHost::DocumentCookie() {
  if (view_ == nullptr || !has_document_) return std::string();
  static const char kScript[] = "document.cookie";
  PendingScript pending;
  webkit_web_view_evaluate_javascript(view_, kScript, -1, nullptr, nullptr, nullptr,
                                      OnScriptFinished, &pending);
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  std::string cookie;
  if (!pending.failed && pending.value != nullptr && jsc_value_is_string(pending.value)) {
    char* text = jsc_value_to_string(pending.value);
    if (text != nullptr) cookie = text;
    g_free(text);
  }
  if (pending.value != nullptr) g_object_unref(pending.value);
  return cookie;
}

// An empty list removes the shape and restores the full rectangle; otherwise only the union of the
// rectangles, in window coordinates, stays visible, and the region is destroyed once applied.
void GtkLauncherHost::SetShape(const std::vector<platform::ShapeRect>& rects) {
  if (window_ == nullptr) return;
  if (rects.empty()) {
    gtk_widget_shape_combine_region(window_, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : rects) {
    cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_shape_combine_region(window_, region);
  cairo_region_destroy(region);
}

// Resolves the bundle in the executable's folder through /proc/self/exe and loads the whole
// GResource file for this one lookup. Example: bundle "ui.gresource", type "html", name
// "main.html" looks up "/html/main.html"; bytes is written only when that lookup succeeds.
bool GtkLauncherHost::LoadResource(const std::string& bundle, const std::string& type,
                                   const std::string& name, std::string* bytes) {
  // A bundle name is one file name next to the executable, never a path.
  if (bundle.empty() || bundle.find('/') != std::string::npos || bundle == "." || bundle == "..") {
    return false;
  }
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) return false;
  char* folder = g_path_get_dirname(exe);
  char* path = g_build_filename(folder, bundle.c_str(), nullptr);
  g_free(exe);
  g_free(folder);
  GResource* resource = g_resource_load(path, nullptr);
  g_free(path);
  if (resource == nullptr) return false;
  std::string key = "/" + type + "/" + name;
  GBytes* data = g_resource_lookup_data(resource, key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  bool ok = data != nullptr;
  if (ok) {
    gsize size = 0;
    const void* p = g_bytes_get_data(data, &size);
    bytes->assign(static_cast<const char*>(p), size);
    g_bytes_unref(data);
  }
  g_resource_unref(resource);
  return ok;
}

// Returns whether the navigation was refused. Without events_ nothing is refused and ignore_now
// keeps the caller's value; other URLs are decided synchronously by OnBeforeNavigate.
bool GtkLauncherHost::OnDecidePolicy(const std::string& url, bool* ignore_now) {
  if (events_ == nullptr) return false;
  if (IsCommandScheme(url)) {
    // Refused at once, run once the script that navigated has returned: the command's own page
    // calls then find the page idle.
    *ignore_now = true;
    DispatchLater(url);
    return true;
  }
  *ignore_now = events_->OnBeforeNavigate(url);
  return *ignore_now;
}

void GtkLauncherHost::DispatchLater(const std::string& url) {
  // url is captured by value because the task runs after the signal has returned; an empty URL
  // stands for a close request, which no command URL can be since IsCommandScheme needs eight
  // characters.
  thread_.Post([this, url] {
    // destroyed_ keeps a task posted before destruction from reaching the launcher.
    if (events_ == nullptr || destroyed_) return;
    if (url.empty()) {
      events_->OnCloseRequest();
    } else {
      events_->OnBeforeNavigate(url);
    }
  });
}

// load_failed_ is cleared by the next STARTED, so a later successful load reports completion
// again.
void GtkLauncherHost::OnLoadFinished() {
  // FINISHED also follows a failed load; only a document that really loaded counts.
  if (load_failed_ || events_ == nullptr) return;
  events_->OnDocumentComplete();
}

// Only a plain left single press is offered to the launcher, in view coordinates; when it accepts
// the point, the window manager takes over the move from the root coordinates and event time.
bool GtkLauncherHost::OnButtonPress(int button, bool single, double x, double y, double x_root,
                                    double y_root, uint32_t time) {
  if (button != 1 || !single || events_ == nullptr || window_ == nullptr) return false;
  if (!events_->OnLeftButtonDown(static_cast<int>(x), static_cast<int>(y))) return false;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, static_cast<int>(x_root),
                             static_cast<int>(y_root), time);
  return true;
}

// Copies the look into a popup style and runs the dialog modal over the launcher window, sharing
// thread_ for the dialog's posted close; an empty start makes the dialog end at once with -1.
int GtkLauncherHost::RunUpdateDialog(const platform::UpdateDialogLook& look,
                                     const platform::UpdateDialogStart& start) {
  PopupStyle style;
  style.font_height = look.font_size;
  style.font_face = look.font_name;
  style.background = look.back_color;
  style.border = look.border_color;
  style.text = look.text_color;
  CUpdateDlg dialog(thread_, style, look.text, look.width, look.height);
  return dialog.DoModal(window_, [&start](const CUpdateDlg::CloseFn& close) {
    return start && start(close);
  });
}

}  // namespace launcher_gtk
