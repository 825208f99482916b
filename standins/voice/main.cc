// ornavoice: a stand-in of the voice chat program and of its command-line tool.
//
//   ornavoice serve        the voice program: writes its data file ($XDG_DATA_HOME/VoiceLounge/
//                          Maininfo.dat, its process id in the first 4 bytes), connects to the
//                          launcher, announces itself (0x2001, status 1), and answers every
//                          command URL it is given like the voice program does (0x3000 joined,
//                          0x3001 left, 0x3002 created with <Msg><Arg rid="N"/></Msg>, 0x4001 and
//                          0x4003 volumes). On SIGTERM it says goodbye (0x2002) and ends.
//   ornavoice URL          the tool (installed as VlCmdLine.exe): hands the URL to the program.
//
// Every URL the program receives is printed to stdout, or to the file ORNAVOICE_LOG names.
// ORNAVOICE_NO_RID=1 leaves "rid" out of the created message; ORNAVOICE_REFUSE_JOIN=1 answers
// joins with status 0.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/channel_client.h"
#include "platform/channel_socket.h"
#include "platform/text.h"

namespace {

volatile sig_atomic_t g_stop = 0;
FILE* g_log = stdout;

void Log(const std::string& line) {
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

std::string DataFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base = data != nullptr && data[0] == '/' ? data : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.local/share";
  return base + "/VoiceLounge";
}

std::string Int(int32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return out;
}

std::string W(const std::string& utf8) { return platform::Utf8ToUtf16LeBytes(utf8); }

int Tool(const std::string& url) {
  std::string folder = DataFolder();
  platform::ChannelClient client;
  if (client.Connect("ornavoice.sock", folder) != 0) {
    std::fprintf(stderr, "ornavoice: the voice program is not running\n");
    return 1;
  }
  return client.Send(1, url) == 0 ? 0 : 1;
}

// The program's answer to one command URL.
void Answer(platform::ChannelClient& launcher, const std::string& url, int* next_room) {
  Log("url " + url);
  auto has = [&](const char* part) { return url.find(part) != std::string::npos; };
  if (has("?room.create?")) {
    std::string xml = std::getenv("ORNAVOICE_NO_RID") ? "<Msg><Arg name=\"x\"/></Msg>"
                                                      : "<Msg><Arg rid=\"" + std::to_string((*next_room)++) + "\"/></Msg>";
    launcher.Send(0x3002, Int(1) + W(xml));
  } else if (has("?room.join?")) {
    launcher.Send(0x3000, Int(std::getenv("ORNAVOICE_REFUSE_JOIN") ? 0 : 1));
  } else if (has("?room.leave?")) {
    launcher.Send(0x3001, Int(1));
  } else if (has("?speaker.getvol")) {
    launcher.Send(0x4001, Int(1) + Int(70));
  } else if (has("?mic.getvol")) {
    launcher.Send(0x4003, Int(1) + Int(55));
  }
}

int Serve() {
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGINT, [](int) { g_stop = 1; });
  std::string folder = DataFolder();
  for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
    mkdir(folder.substr(0, at).c_str(), 0700);
  }
  mkdir(folder.c_str(), 0700);
  std::string data = folder + "/Maininfo.dat";
  if (FILE* f = std::fopen(data.c_str(), "wb")) {
    std::string pid = Int(getpid());
    std::fwrite(pid.data(), 1, 4, f);
    std::fclose(f);
  }
  std::string path = folder + "/ornavoice.sock";
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0) {
    Log("cannot listen " + std::to_string(errno));
    return 1;
  }
  platform::ChannelClient launcher;
  if (int rc = launcher.Connect(); rc != 0) {
    Log("no launcher " + std::to_string(rc));
    return 2;
  }
  launcher.Send(0x2001, Int(1));
  Log("started pid=" + std::to_string(getpid()));
  int next_room = 501;
  while (!g_stop) {
    struct pollfd fds[2] = {{listener, POLLIN, 0}, {launcher.fd(), POLLIN, 0}};
    if (poll(fds, 2, 200) < 0) continue;
    if (fds[1].revents & (POLLHUP | POLLERR)) break;  // the launcher went away
    if (fds[1].revents & POLLIN) {
      platform::ChannelMessage ignored;
      if (launcher.Receive(&ignored, 0) == ECONNRESET) break;
    }
    if (fds[0].revents & POLLIN) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::vector<uint8_t> packet(platform::kChannelPacketSize);
      size_t length = 0;
      platform::ChannelDecoder decoder;
      platform::ChannelMessage m;
      struct pollfd one = {c, POLLIN, 0};
      if (poll(&one, 1, 2000) == 1 && platform::ReadChannelPacket(c, packet.data(), &length) == 0 &&
          decoder.Feed(packet.data(), length, &m) ==
              platform::ChannelDecoder::Result::kMessage) {
        Answer(launcher, m.bytes, &next_room);
      }
      close(c);
    }
  }
  launcher.Send(0x2002, Int(1));
  unlink(data.c_str());
  unlink(path.c_str());
  Log("ended");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("ORNAVOICE_LOG")) {
    if (FILE* f = std::fopen(log, "a")) g_log = f;
  }
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return Serve();
  if (argc == 2) return Tool(argv[1]);
  std::fprintf(stderr, "usage: ornavoice serve | ornavoice URL\n");
  return 2;
}
