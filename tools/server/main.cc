// ornaserver: the local publisher server of the demo and the tests. It serves a folder of patch
// trees (with byte ranges), the launcher page, a server-list document, and a game-log endpoint
// that records what it receives. It listens on 127.0.0.1 unless told otherwise.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "platform/sync.h"
#include "standins/qmcogame/auth_token.h"
#include "tools/server/demo_page.h"

namespace {

const char kUsage[] =
    "usage: ornaserver --root DIR [--port N] [--bind ADDRESS] [--log FILE] [--game EXE] [--slow MS]\n"
    "                  [--token-secret FILE --user NAME:SERIAL:PASSWORD ... [--token-ttl SECONDS]]\n"
    "  Serves DIR (patch trees, e.g. DIR/orna/version.ini) at /, the launcher page at\n"
    "  /launcher/launcher.aspx, a server list at /serverlist.xml, and records game-log\n"
    "  requests (/<code>.html) with their cookies and the launcher page's reports\n"
    "  (/launcher/report) in FILE. Port 18080 and 127.0.0.1 by default; port 0 picks a free\n"
    "  one. The chosen address is printed on the first line. --slow MS holds every file request\n"
    "  of the patch trees for MS milliseconds (a distant server, for demos). With --game the\n"
    "  page names EXE (e.g. ornagame) as the game its Play button starts.\n"
    "  With a token secret, GET /login is a login form and POST /login (form fields user,\n"
    "  password) answers a signed authentication token for the launcher's command line\n"
    "  (valid 600 s by default).\n";

struct User {
  std::string name;
  uint32_t serial = 0;
  std::string password;
};

// The server list document the launcher reads for the game: one "server" element per game
// server with its id, address, port, texts with sort keys, and the permission bits it needs.
const char kServerList[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<serverlist>\n"
    "  <server>\n"
    "    <id>101</id><ip>127.0.0.1</ip><port>7001</port>\n"
    "    <category sort=\"1\">Normal</category><name raw_name=\"Aurora\">Aurora</name>\n"
    "    <crowdness sort=\"2\">Busy</crowdness><open sort=\"1\">Open</open>\n"
    "    <permission_mask>0</permission_mask>\n"
    "  </server>\n"
    "  <server>\n"
    "    <id>102</id><ip>127.0.0.1</ip><port>7002</port>\n"
    "    <category sort=\"1\">Normal</category><name raw_name=\"Borealis\">Borealis</name>\n"
    "    <crowdness sort=\"1\">Calm</crowdness><open sort=\"1\">Open</open>\n"
    "    <permission_mask>0</permission_mask>\n"
    "  </server>\n"
    "  <server>\n"
    "    <id>201</id><ip>127.0.0.1</ip><port>7101</port>\n"
    "    <category sort=\"2\">Veteran</category><name raw_name=\"Cinder\">Cinder</name>\n"
    "    <crowdness sort=\"3\">Full</crowdness><open sort=\"2\">Closed</open>\n"
    "    <permission_mask>1</permission_mask><popup>Only for players with a character here</popup>\n"
    "  </server>\n"
    "</serverlist>\n";

httplib::Server* g_server = nullptr;

void Stop(int) {
  // Before the accept loop runs, stop() would be forgotten and the server would run on.
  if (g_server == nullptr || !g_server->is_running()) _exit(0);
  g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, bind = "127.0.0.1", log_path, secret_path, game;
  std::vector<User> users;
  long token_ttl = 600;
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
    } else if (a == "--game") {
      game = value("--game");
    } else if (a == "--log") {
      log_path = value("--log");
    } else if (a == "--token-secret") {
      secret_path = value("--token-secret");
    } else if (a == "--token-ttl") {
      token_ttl = std::atol(value("--token-ttl").c_str());
    } else if (a == "--user") {
      std::string user_arg = value("--user");
      size_t c1 = user_arg.find(':'), c2 = user_arg.find(':', c1 == std::string::npos ? 0 : c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos || c1 == 0) {
        std::fprintf(stderr, "ornaserver: --user wants NAME:SERIAL:PASSWORD\n");
        return 2;
      }
      users.push_back(User{user_arg.substr(0, c1),
                           static_cast<uint32_t>(std::strtoul(user_arg.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 10)),
                           user_arg.substr(c2 + 1)});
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
  std::string page = server::kDemoPage;
  if (!game.empty()) {
    // The page answers the launcher's game-path question with the game's folder and file; a
    // game folder given in the page's query still wins.
    const std::string no_game = "return q.game || '';";
    std::string escaped;
    for (char c : game) {
      if (c == '\\' || c == '\'') escaped.push_back('\\');
      escaped.push_back(c);
    }
    std::string folder = escaped.substr(0, escaped.rfind('/') == std::string::npos ? 0 : escaped.rfind('/'));
    size_t at = page.find(no_game);
    if (at != std::string::npos) {
      page.replace(at, no_game.size(), "return (q.game || '" + folder + "') + '|" + escaped + "';");
    }
  }
  if (slow_ms > 0) {
    server.set_pre_routing_handler([slow_ms](const httplib::Request& req, httplib::Response&) {
      if (req.path.rfind("/launcher/", 0) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  server.Get("/launcher/launcher.aspx", [&page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.Get("/serverlist.xml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kServerList, "text/xml; charset=utf-8");
  });
  const std::string secret = secret_path.empty() ? std::string() : qmco::ReadSecretFile(secret_path);
  if (!secret_path.empty() && secret.empty()) {
    std::fprintf(stderr, "ornaserver: cannot read the token secret %s\n", secret_path.c_str());
    return 1;
  }
  // The publisher's front end of the demo: a form that asks for the token.
  server.Get("/login", [&](const httplib::Request&, httplib::Response& res) {
    if (secret.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Log in</title></head><body>"
        "<form method=\"post\" action=\"/login\">"
        "<label>User <input name=\"user\"></label> "
        "<label>Password <input name=\"password\" type=\"password\"></label> "
        "<button>Log in</button></form>"
        "<p>The answer is the authentication text to start the launcher with.</p></body></html>",
        "text/html; charset=utf-8");
  });
  // Tokens are only issued for a known user with the right password, never logged.
  server.Post("/login", [&](const httplib::Request& req, httplib::Response& res) {
    if (secret.empty()) {
      res.status = 404;
      return;
    }
    const std::string name = req.get_param_value("user"), password = req.get_param_value("password");
    for (const User& user : users) {
      if (user.name == name && user.password.size() == password.size() &&
          CRYPTO_memcmp(user.password.data(), password.data(), password.size()) == 0) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(qmco::IssueToken(secret, user.name, user.serial, static_cast<int64_t>(time(nullptr)) + token_ttl),
                        "text/plain");
        return;
      }
    }
    res.status = 403;
    res.set_content("unknown user or wrong password", "text/plain");
  });
  platform::Mutex log_mu;  // one request at a time appends to the log
  // Values arrive percent-decoded from the client: a line break in one would start a forged record
  // line, so control characters and the backslash are written as escapes.
  auto clean = [](const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  };
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    platform::MutexLock lock(&log_mu);
    if (!log_path.empty()) {
      std::ofstream out(log_path, std::ios::app);
      out << req.method << " " << clean(req.path);
      for (const auto& [k, v] : req.params) out << " " << clean(k) << "=" << clean(v);
      auto cookie = req.get_header_value("Cookie");
      if (!cookie.empty()) out << " cookie=" << clean(cookie);
      auto agent = req.get_header_value("User-Agent");
      if (!agent.empty()) out << " agent=" << clean(agent);
      out << " target=" << clean(req.target);
      if (!req.body.empty()) out << " body=" << clean(req.body);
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
