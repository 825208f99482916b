// ornaserver: the local publisher server of the demo and the tests. It serves a folder of patch
// trees (with byte ranges), the launcher page, a server-list document, and a game-log endpoint
// that records what it receives. It listens on 127.0.0.1 unless told otherwise.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <openssl/crypto.h>

#include <ctime>
#include <vector>

#include "standins/qmcogame/auth_token.h"
#include "tools/server/demo_page.h"

namespace {

const char kUsage[] =
    "usage: ornaserver --root DIR [--port N] [--bind ADDRESS] [--log FILE]\n"
    "                  [--token-secret FILE --user NAME:SERIAL:PASSWORD ... [--token-ttl SECONDS]]\n"
    "  Serves DIR (patch trees, e.g. DIR/orna/version.ini) at /, the launcher page at\n"
    "  /launcher/launcher.aspx, a server list at /serverlist.xml, and records game-log\n"
    "  requests (/<code>.html) with their cookies in FILE. Port 18080 and 127.0.0.1 by\n"
    "  default; port 0 picks a free one. The chosen address is printed on the first line.\n"
    "  With a token secret, GET /login is a login form and POST /login (form fields user,\n"
    "  password) answers a signed authentication token for the launcher's command line\n"
    "  (valid 600 s by default).\n";

struct User {
  std::string name;
  uint32_t serial = 0;
  std::string password;
};

const char kServerList[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<ServerList>\n"
    "  <Server id=\"1\" name=\"Demo\" address=\"127.0.0.1\" port=\"7000\" state=\"1\" />\n"
    "</ServerList>\n";

httplib::Server* g_server = nullptr;

void Stop(int) {
  // Before the accept loop runs, stop() would be forgotten and the server would run on.
  if (g_server == nullptr || !g_server->is_running()) _exit(0);
  g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, bind = "127.0.0.1", log_path, secret_path;
  std::vector<User> users;
  long token_ttl = 600;
  int port = 18080;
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
  server.Get("/launcher/launcher.aspx", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(server::kDemoPage, "text/html; charset=utf-8");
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
  std::mutex log_mu;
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
    std::lock_guard<std::mutex> lock(log_mu);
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
