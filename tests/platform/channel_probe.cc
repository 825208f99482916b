// A game-side probe for the channel tests, run as another user through setpriv: connects to a
// socket path, sends one message with the code given, and prints what happened.
//   channel_probe PATH CODE  ->  "connect-error ERRNO" | "send-error ERRNO" | "reply CODE" |
//                                "closed" | "timeout"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/channel_client.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string path = argv[1];
  size_t slash = path.rfind('/');
  platform::ChannelClient client;
  int rc = client.Connect(path.substr(slash + 1), path.substr(0, slash));
  if (rc != 0) {
    std::printf("connect-error %d\n", rc);
    return 0;
  }
  rc = client.Send(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), "", 0);
  if (rc != 0) {
    std::printf("send-error %d\n", rc);
    return 0;
  }
  platform::ChannelMessage reply;
  rc = client.Receive(&reply, 2000);
  if (rc == 0) {
    std::printf("reply %u\n", reply.code);
  } else if (rc == ETIMEDOUT) {
    std::printf("timeout\n");
  } else {
    std::printf("closed\n");
  }
  return 0;
}
