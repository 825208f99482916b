// The game session's two hot paths next to what they are made of, in one run:
//  - a channel round trip (code 1 -> reply 2, read and answered on the launcher's window thread,
//    which watches the channel's descriptors) against a bare SOCK_SEQPACKET socketpair ping-pong
//    between two threads;
//  - the server list of 5,000 servers: fetch from a local HTTP server + parse + sort +
//    serialise, against `xmllint --stream --noout` reading the same document from disk.
// Usage: game_bench DATA_FOLDER
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_web/serverlist/server_list.h"
#include "platform/channel_client.h"
#include "platform/channel_folder.h"
#include "platform/game_channel.h"
#include "platform/sync.h"
#include "platform/task_loop.h"
#include "support/fault_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy and sorts it; for an even count it picks the upper of the two middle values, and it
// must not be given an empty vector.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// SOCK_SEQPACKET keeps message boundaries, so each recv gets exactly one 8-byte message; the echo
// thread sets the first byte to 2 and sends back the same length, stopping early on error or
// close.
double BareRoundTrip(int rounds) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
  std::thread echo([&] {
    char buffer[64];
    for (int i = 0; i < rounds; ++i) {
      ssize_t n = recv(fds[1], buffer, sizeof(buffer), 0);
      buffer[0] = 2;
      if (n <= 0 || send(fds[1], buffer, static_cast<size_t>(n), 0) != n) break;
    }
  });
  std::vector<double> times;
  char message[8] = {1, 0, 0, 0, 0, 0, 0, 0}, reply[64];
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    send(fds[0], message, sizeof(message), 0);
    recv(fds[0], reply, sizeof(reply), 0);
    // Each sample covers both the send and the wait for the reply.
    times.push_back(MicrosSince(start));
  }
  // The echo thread answers exactly rounds messages, so the join returns once the last reply has
  // gone out.
  echo.join();
  close(fds[0]);
  close(fds[1]);
  return Median(times);
}

double ChannelRoundTrip(const std::string& folder, int rounds) {
  platform::TaskLoop loop;
  platform::GameChannel channel;
  platform::Event ready(true, false);
  std::thread window([&] {
    // The posted task runs only once Run dispatches it, so ready.Wait returns with the window
    // thread already inside the loop, before the channel is started.
    loop.Post([&] { ready.Set(); });
    loop.Run();
  });
  ready.Wait();
  // Code 1 gets an empty reply with code 2, sent back to the peer it came from; other codes get no
  // answer.
  channel.Start(folder, &loop, [&](const platform::ChannelPeer& from, platform::ChannelMessage m) {
    if (m.code == 1) channel.Send(from.id, 2, "", 0);
  });
  channel.Listen(platform::kLauncherSocketName);
  platform::ChannelClient client;
  // The client finds the listener by the same socket name and folder passed to Listen and Start.
  client.Connect(platform::kLauncherSocketName, folder);
  std::vector<double> times;
  platform::ChannelMessage reply;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    client.Send(1, "", 0);
    client.Receive(&reply, 5000);
    times.push_back(MicrosSince(start));
  }
  // The channel is stopped through the loop, on the thread that runs its handler, before the loop
  // is told to quit and the thread is joined.
  loop.Send([&] {
    channel.Stop();
    return intptr_t{0};
  });
  loop.Quit();
  window.join();
  return Median(times);
}

std::string ListDocument(int servers) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<serverlist>\n";
  for (int i = 1; i <= servers; ++i) {
    std::string id = std::to_string(i);
    xml += "  <server><id>" + id + "</id><ip>10." + std::to_string(i / 65536 % 256) + "." +
           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "</ip><port>" +
           std::to_string(7000 + i % 1000) + "</port><category sort=\"" + std::to_string(i % 4) +
           "\">Category " + std::to_string(i % 4) + "</category><name raw_name=\"World " + id +
           "\">World " + id + "</name><crowdness sort=\"" + std::to_string(i % 3) +
           "\">Busy</crowdness><open sort=\"" + std::to_string(i % 2) +
           "\">Open</open><permission_mask>" + std::to_string(i % 3) +
           "</permission_mask><popup>Welcome to world " + id + "</popup></server>\n";
  }
  return xml + "</serverlist>\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = argc > 1 ? argv[1] : "build-bench/data";
  std::filesystem::create_directories(data);
  // The channel folder is made absolute and restricted to its owner by the replacing permissions
  // call (rwx for the owner only).
  std::string folder = std::filesystem::absolute(data + "/channel").string();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);

  const int rounds = 20000;
  // Both round trips use the same count of rounds, so their medians are compared like for like.
  double bare = BareRoundTrip(rounds);
  double channel = ChannelRoundTrip(folder, rounds);
  std::printf("channel round trip (code 1 -> reply 2), median of %d: %.1f us; bare socketpair "
              "ping-pong: %.1f us; ratio %.2f\n",
              rounds, channel, bare, channel / bare);

  const int servers = 5000;
  std::string xml = ListDocument(servers);
  std::string path = data + "/serverlist-5000.xml";
  std::ofstream(path, std::ios::binary) << xml;
  testing_support::FaultServer server;
  // The local server returns the whole document for /list.xml, so the fetch crosses loopback HTTP.
  server.Add("/list.xml", testing_support::FaultServer::Route(testing_support::FaultServer::Kind::kServe, xml));
  std::vector<double> ours, xmllint;
  std::string counts = "17|17,3|4001,2|2500,1|";
  for (int i = 0; i < 15; ++i) {
    // A fresh cache each round keeps state from an earlier fetch out of the timing.
    serverlist::ServerListCache cache;
    cache.set_list_url(server.Url("/list.xml"));
    auto start = Clock::now();
    int result = cache.Fetch();
    cache.ApplyCharacterCounts(counts);
    std::string bytes = cache.BuildMessage(1);
    ours.push_back(MicrosSince(start) / 1000);
    // A failed fetch is reported but its time is still counted.
    if (result != 200 || bytes.empty()) std::fprintf(stderr, "fetch failed: %d\n", result);
    start = Clock::now();
    // xmllint reads the copy on disk, and its process start counts in its time.
    if (std::system(("xmllint --stream --noout " + path).c_str()) != 0) std::fprintf(stderr, "xmllint failed\n");
    xmllint.push_back(MicrosSince(start) / 1000);
  }
  // A ratio above 1 means our pipeline took longer than xmllint.
  std::printf("server list of %d servers (%zu bytes): fetch+parse+sort+serialise median %.2f ms; "
              "xmllint --stream --noout %.2f ms; ratio %.2f\n",
              servers, xml.size(), Median(ours), Median(xmllint), Median(ours) / Median(xmllint));
  return 0;
}
