// ornagame: a stand-in game that speaks the game channel. It finds the launcher through its
// socket, runs a script of steps, prints what it was told (to stdout, or to the file named by
// ORNAGAME_LOG), and exits. The script comes from the arguments, or, when the launcher starts it
// with only its language argument, from ORNAGAME_SCRIPT (steps separated by blanks).
//
// Steps:
//   id | token              ask for the user id (1 -> 2) or the game token (3 -> 4)
//   list[:COLUMN]            ask for the server list (5 -> 6) and print its servers
//   block[:wait]             send the 520-byte block (1000); with wait, wait for the region tag (24)
//   event:CODE[:V0:V1]       send an event (with two ints for 1024 and friends)
//   custom:SERVER:LEVEL      1026       purchase:A|B|C   1027       status:TEXT   1021
//   text:T                   7          link:ID:TEXT     26 -> 27   quest:A:B      28 -> 29
//   voice:CODE[:INT]         a voice request (8, 10, 12, 15, 17, 19, 20); prints an answer that
//                            comes within 300 ms
//   raw:CODE[:HEX]           any code with any bytes
//   exit:A:B:C               the exit result (1020)
//   sleep:MS | hang | crash | exitcode:N
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SvrList.pb.h"
#include "platform/channel_client.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

FILE* g_log = stdout;

void Log(const std::string& line) {
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

std::string W(const std::string& utf8) { return platform::Utf8ToUtf16LeBytes(utf8); }

std::string U(const std::string& bytes) {
  std::string text = platform::Utf16LeBytesToUtf8(bytes);
  return text.substr(0, text.find('\0'));
}

std::string Int(int32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return out;
}

int32_t ReadInt(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return static_cast<int32_t>(v);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Bytes as text, with the bytes that are not printable (the token's address) as \xNN.
std::string Printable(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int32_t Num(const std::vector<std::string>& p, size_t i) {
  return i < p.size() ? static_cast<int32_t>(std::strtol(p[i].c_str(), nullptr, 0)) : 0;
}

bool Await(platform::ChannelClient& c, uint32_t code, platform::ChannelMessage* m, int ms = 5000) {
  int rc = c.ReceiveCode(code, m, ms);
  if (rc != 0) Log("no-reply " + std::to_string(code) + " " + std::to_string(rc));
  return rc == 0;
}

void PrintList(const std::string& bytes) {
  proto_ServerList::ServerList list;
  if (!list.ParsePartialFromString(bytes)) {
    Log("list unreadable");
    return;
  }
  std::string line = "list last=" + std::to_string(list.last_server_id()) +
                     " column=" + std::to_string(list.sort_column()) + " servers=" + std::to_string(list.servers_size());
  for (const auto& s : list.servers()) {
    line += " " + std::to_string(s.id()) + ":" + U(s.name()) + (s.permitted() ? "" : "(locked)");
  }
  Log(line);
}

int RunStep(platform::ChannelClient& c, const std::string& step) {
  std::vector<std::string> p = Split(step, ':');
  const std::string& verb = p[0];
  platform::ChannelMessage m;
  if (verb == "id" || verb == "token") {
    bool id = verb == "id";
    c.Send(id ? 1 : 3, "");
    if (Await(c, id ? 2 : 4, &m)) Log(verb + " " + (id ? U(m.bytes) : Printable(m.bytes)));
  } else if (verb == "list") {
    c.Send(5, Int(Num(p, 1)));
    if (Await(c, 6, &m)) PrintList(m.bytes);
  } else if (verb == "block") {
    std::string block = Int(7) + Int(42) + W("hero");
    block.resize(520, '\0');
    c.Send(1000, block);
    if (p.size() > 1 && Await(c, 24, &m, 2000)) Log("region " + U(m.bytes));
  } else if (verb == "event") {
    c.Send(static_cast<uint32_t>(Num(p, 1)), p.size() >= 4 ? Int(Num(p, 2)) + Int(Num(p, 3)) : std::string());
  } else if (verb == "custom") {
    std::string b(4, '\0');
    b[0] = static_cast<char>(Num(p, 1) & 0xFF), b[1] = static_cast<char>(Num(p, 1) >> 8);
    b[2] = static_cast<char>(Num(p, 2) & 0xFF), b[3] = static_cast<char>(Num(p, 2) >> 8);
    c.Send(1026, b);
  } else if (verb == "purchase") {
    c.Send(1027, W(step.substr(9)));
  } else if (verb == "status") {
    c.Send(1021, W(step.substr(7)));
  } else if (verb == "text") {
    c.Send(7, W(step.substr(5)));
  } else if (verb == "link") {
    c.Send(26, Int(Num(p, 1)) + W(p.size() > 2 ? p[2] : ""));
    if (Await(c, 27, &m)) Log("link " + std::to_string(ReadInt(m.bytes, 0)) + " " + U(m.bytes.substr(4)));
  } else if (verb == "quest") {
    c.Send(28, Int(Num(p, 1)) + Int(Num(p, 2)));
    if (Await(c, 29, &m)) Log("quest " + U(m.bytes.substr(8)));
  } else if (verb == "voice") {
    c.Send(static_cast<uint32_t>(Num(p, 1)), p.size() > 2 ? Int(Num(p, 2)) : std::string());
    if (c.Receive(&m, 300) == 0) Log("voice-answer " + std::to_string(m.code) + " " + std::to_string(m.bytes.size()));
  } else if (verb == "raw") {
    std::string bytes;
    const std::string hex = p.size() > 2 ? p[2] : "";
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    c.Send(static_cast<uint32_t>(std::strtoul(p[1].c_str(), nullptr, 0)), bytes);
  } else if (verb == "exit") {
    c.Send(1020, Int(Num(p, 1)) + Int(Num(p, 2)) + Int(static_cast<int32_t>(std::strtoul(p[3].c_str(), nullptr, 0))));
  } else if (verb == "sleep") {
    platform::SleepMs(static_cast<uint32_t>(Num(p, 1)));
  } else if (verb == "hang") {
    for (;;) pause();
  } else if (verb == "crash") {
    Log("crash");
    raise(SIGSEGV);
  } else if (verb == "exitcode") {
    return Num(p, 1);
  } else {
    Log("unknown step " + step);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("ORNAGAME_LOG")) {
    if (FILE* f = std::fopen(log, "a")) g_log = f;
  }
  std::vector<std::string> steps;
  std::string language;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-LANGUAGEEXT=", 0) == 0) {
      language = a.substr(13);
    } else {
      steps.push_back(a);
    }
  }
  if (steps.empty()) {
    if (const char* script = std::getenv("ORNAGAME_SCRIPT")) {
      for (const std::string& s : Split(script, ' ')) {
        if (!s.empty()) steps.push_back(s);
      }
    }
  }
  Log("start pid=" + std::to_string(getpid()) + " language=" + language + " args=" + std::to_string(argc - 1));
  platform::ChannelClient channel;
  if (int rc = channel.Connect(); rc != 0) {
    Log("no launcher " + std::to_string(rc));
    return 2;
  }
  for (const std::string& step : steps) {
    int code = RunStep(channel, step);
    if (code >= 0) {
      Log("end " + std::to_string(code));
      return code;
    }
  }
  Log("end 0");
  return 0;
}
