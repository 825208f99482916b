// ornaserver: the local publisher server of the demo and the tests. It serves a folder of patch
// trees (with byte ranges), the launcher page, a server-list document, and a game-log endpoint
// that records what it receives. It listens on 127.0.0.1 unless told otherwise.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tools/server/demo_page.h"

namespace {

const char kUsage[] =
    "usage: ornaserver --root DIR [--port N] [--bind ADDRESS] [--log FILE] [--slow MS]\n"
    "  Serves DIR (patch trees, e.g. DIR/orna/version.ini) at /, the launcher page at\n"
    "  /launcher/launcher.aspx, a server list at /serverlist.xml, and records game-log\n"
    "  requests (/<code>.html) and the launcher page's reports (/launcher/report) in\n"
    "  FILE. Port 18080 and 127.0.0.1 by default; port 0 picks\n"
    "  a free one. The chosen address is printed on the first line. --slow MS holds every\n"
    "  file request of the patch trees for MS milliseconds (a distant server, for demos).\n";

const char kServerList[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<ServerList>\n"
    "  <Server id=\"1\" name=\"Demo\" address=\"127.0.0.1\" port=\"7000\" state=\"1\" />\n"
    "</ServerList>\n";

httplib::Server* g_server = nullptr;

void Stop(int) {
  if (g_server != nullptr) g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, bind = "127.0.0.1", log_path;
  int port = 18080;
  int slow_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ornaserver: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--root") {
      root = value("--root");
    } else if (a == "--port") {
      port = std::atoi(value("--port").c_str());
    } else if (a == "--bind") {
      bind = value("--bind");
    } else if (a == "--log") {
      log_path = value("--log");
    } else if (a == "--slow") {
      slow_ms = std::atoi(value("--slow").c_str());
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "ornaserver: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (root.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  httplib::Server server;
  if (!server.set_mount_point("/", root)) {
    std::fprintf(stderr, "ornaserver: cannot serve %s\n", root.c_str());
    return 1;
  }
  if (slow_ms > 0) {
    server.set_pre_routing_handler([slow_ms](const httplib::Request& req, httplib::Response&) {
      if (req.path.rfind("/launcher/", 0) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  server.Get("/launcher/launcher.aspx", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(server::kDemoPage, "text/html; charset=utf-8");
  });
  server.Get("/serverlist.xml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kServerList, "text/xml; charset=utf-8");
  });
  std::mutex log_mu;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(log_mu);
    if (!log_path.empty()) {
      std::ofstream out(log_path, std::ios::app);
      out << req.method << " " << req.path;
      for (const auto& [k, v] : req.params) out << " " << k << "=" << v;
      auto cookie = req.get_header_value("Cookie");
      if (!cookie.empty()) out << " cookie=" << cookie;
      if (!req.body.empty()) out << " body=" << req.body;
      out << "\n";
    }
    res.set_content("OK", "text/plain");
  };
  server.Get(R"(/(\d+)\.html)", record);
  server.Post(R"(/(\d+)\.html)", record);
  // What the demo page received from the launcher, for the unattended demo and the tests.
  server.Post("/launcher/report", record);

  g_server = &server;
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  if (port == 0) {
    port = server.bind_to_any_port(bind);
  } else if (!server.bind_to_port(bind, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "ornaserver: cannot listen on %s\n", bind.c_str());
    return 1;
  }
  std::printf("listening on http://%s:%d\n", bind.c_str(), port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
