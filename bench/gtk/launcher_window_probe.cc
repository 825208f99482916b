// Helper of bench/launcher_window.sh (needs an X display in DISPLAY):
//   launcher_window_probe roundtrip N   page-call round trips through the launcher's host: prints
//                                       the median and the 90th percentile in microseconds
//   launcher_window_probe bare URL      the baseline browser: a bare WebKitWebView in a window,
//                                       as small as a MiniBrowser, showing URL until killed
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher_web/gtk/launcher_window.h"
#include "launcher_web/gtk/wait_window.h"

namespace {

struct Events : platform::BrowserEvents {
  int documents = 0;
  bool OnBeforeNavigate(const std::string&) override { return false; }
  void OnDocumentComplete() override { ++documents; }
  void OnCloseRequest() override {}
};

int RoundTrip(int count) {
  Events events;
  launcher_gtk::GtkLauncherHost host(nullptr);
  if (!host.CreateWindow(800, 600, "probe", &events) || !host.CreateBrowser()) return 1;
  host.Show();
  host.Navigate("data:text/html,<script>window.add=function(a,b){return a+b;};</script>", "");
  while (events.documents == 0) g_main_context_iteration(nullptr, TRUE);
  std::vector<double> micros;
  for (int i = 0; i < count + 50; ++i) {
    platform::ScriptValue value;
    auto start = std::chrono::steady_clock::now();
    auto status = host.CallFunction("add", {platform::ScriptArg::Int(i), platform::ScriptArg::Double(0.5)}, &value);
    auto end = std::chrono::steady_clock::now();
    if (status != platform::ScriptCallStatus::kCalled || value.type != platform::ScriptValue::Type::kDouble) {
      std::fprintf(stderr, "page call failed\n");
      return 1;
    }
    if (i >= 50) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("page-call round trip (typed call and answer), %d calls: median %.0f us, p90 %.0f us\n", count,
              micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
  return 0;
}

int Bare(const char* url) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  // The same painting as the launcher's view, so that only the launcher's own work differs.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  launcher_gtk::InitXThreads();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv) || argc < 3) {
    std::fprintf(stderr, "usage: launcher_window_probe roundtrip N | bare URL (with DISPLAY set)\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "roundtrip") return RoundTrip(std::max(1, std::atoi(argv[2])));
  if (mode == "bare") return Bare(argv[2]);
  return 2;
}
