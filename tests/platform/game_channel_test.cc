/*
 * Tests the channel between launcher and game in two layers. The decoder cases feed raw packets
 * and check the result of each one. The fixture runs a TaskLoop on a thread of its own, starts a
 * GameChannel on it in a temporary folder closed to other users, and listens under the launcher's
 * socket name. Its handler records every message under a mutex and echoes it. ChannelClient
 * connections, and a probe run as another user, then drive that echo.
 */
#include "platform/game_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/channel_client.h"
#include "platform/channel_socket.h"
#include "platform/sync.h"
#include "platform/task_loop.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// --- Framing ---------------------------------------------------------------------------------

std::string Header(uint32_t code, uint32_t count) { return EncodeChannelHeader(code, count); }

// Each case gets a fresh decoder and feeds its packets in order, expecting one result per packet.
// Code and bytes are compared only when the last result is kMessage, so in "two messages" only the
// second one is checked.
TEST(ChannelDecoderTest, PacketSequences) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::vector<ChannelDecoder::Result> results;
    uint32_t code;
    std::string bytes;  // of the last message
  };
  using R = ChannelDecoder::Result;
  const std::string big(kChannelPacketSize, 'x');
  // In "continued", Header(5, 5) + "ab" announces 5 bytes but brings 2, so the decoder needs more.
  // "cd" brings it to 4 and "e" to 5, which completes the message. In "continuation too long", 2
  // bytes plus "cde" would make 5 against the 4 announced, so the frame is broken.
  const Case kCases[] = {
      {"empty message", {Header(21, 0)}, {R::kMessage}, 21, ""},
      {"one packet", {Header(1, 3) + "abc"}, {R::kMessage}, 1, "abc"},
      {"continued", {Header(5, 5) + "ab", "cd", "e"}, {R::kNeedMore, R::kNeedMore, R::kMessage}, 5, "abcde"},
      {"short header", {std::string("\x01\x00\x00", 3)}, {R::kBroken}, 0, ""},
      {"more than announced", {Header(1, 2) + "abc"}, {R::kBroken}, 0, ""},
      {"continuation too long", {Header(1, 4) + "ab", "cde"}, {R::kNeedMore, R::kBroken}, 0, ""},
      {"empty continuation", {Header(1, 4) + "ab", ""}, {R::kNeedMore, R::kBroken}, 0, ""},
      {"over the cap", {Header(1, kChannelMaxMessage + 1)}, {R::kBroken}, 0, ""},
      {"code -1 kept", {Header(0xFFFFFFFFu, 1) + "z"}, {R::kMessage}, 0xFFFFFFFFu, "z"},
      {"two messages", {Header(1, 1) + "a", Header(2, 1) + "b"}, {R::kMessage, R::kMessage}, 2, "b"},
  };
  for (const Case& c : kCases) {
    ChannelDecoder decoder;
    ChannelMessage out;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(c.packets[i].data());
      EXPECT_EQ(decoder.Feed(p, c.packets[i].size(), &out), c.results[i]) << c.name << " packet " << i;
    }
    if (c.results.back() == R::kMessage) {
      EXPECT_EQ(out.code, c.code) << c.name;
      EXPECT_EQ(out.bytes, c.bytes) << c.name;
    }
  }
}

// --- Launcher end ------------------------------------------------------------------------------

// A window thread of its own, and a record of what reached the handler.
class ChannelFixture : public ::testing::Test {
 protected:
  // The folder is set to 0700 first, before any socket exists in it. APeerOfAnotherUserIsRefused
  // relies on that mode.
  void SetUp() override {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
    // The posted task runs only once Run has begun, so the wait below proves the loop is live
    // before the channel is started on it.
    loop_thread_ = std::thread([this] {
      loop_.Post([this] { loop_started_.Set(); });
      loop_.Run();
    });
    ASSERT_TRUE(loop_started_.Wait(5000));
    ASSERT_EQ(StartChannel(), 0);
    ASSERT_EQ(channel_.Listen(kLauncherSocketName), 0);
  }
  void TearDown() override {
    // Stop on the window thread, as the launcher does.
    loop_.Send([this] {
      channel_.Stop();
      return intptr_t{0};
    });
    loop_.Quit();
    loop_thread_.join();
  }

  // Echo: the reply carries code + 1 and the same bytes, on the sender's connection.
  void OnMessage(const ChannelPeer& from, ChannelMessage m) {
    // Every delivery must come on the loop thread the channel was started with.
    EXPECT_TRUE(loop_.IsCurrent());
    {
      // The record is made under mu_ before notify_all, so a waiter woken in WaitReceived already
      // sees the new size.
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back({from, m});
    }
    cv_.notify_all();
    // The stop code gets no reply. The channel is stopped from inside its own handler.
    if (m.code == kStopCode) {
      channel_.Stop();
      return;
    }
    // Code 21 is recorded but not answered, which lets tests learn a peer's id without leaving a
    // reply to read. Any other code comes back as code + 1 on the sender's own connection.
    if (m.code != 21) channel_.Send(from.id, m.code + 1, m.bytes);
  }
  int StartChannel() {
    return channel_.Start(dir_.path().string(), &loop_, [this](const ChannelPeer& from, ChannelMessage m) {
      OnMessage(from, std::move(m));
    });
  }
  static constexpr uint32_t kStopCode = 99;
  // Returns false if fewer than count messages have arrived after 5 seconds.
  bool WaitReceived(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= count; });
  }
  template <class F>
  static bool Eventually(F f) {
    // Polls up to 500 times, 10 ms apart, so it gives up after about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      SleepMs(10);
    }
    return false;
  }

  testing_support::TempDir dir_;
  TaskLoop loop_;
  Event loop_started_{true, false};
  std::thread loop_thread_;
  GameChannel channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and filled only on the loop thread.
  std::vector<std::pair<ChannelPeer, ChannelMessage>> received_;
};

// Both clients live in this process, so the peer's pid is the test's own, yet each connection gets
// its own id.
TEST_F(ChannelFixture, RepliesOnTheSendersConnectionWithItsProcessId) {
  ChannelClient a, b;
  ASSERT_EQ(a.Connect(kLauncherSocketName, dir_.path().string()), 0);
  ASSERT_EQ(b.Connect(kLauncherSocketName, dir_.path().string()), 0);
  ASSERT_EQ(a.Send(1, "", 0), 0);
  ASSERT_EQ(b.Send(3, std::string("\x00\x01", 2)), 0);
  ChannelMessage reply;
  ASSERT_EQ(a.Receive(&reply, 5000), 0);
  EXPECT_EQ(reply.code, 2u);
  EXPECT_EQ(reply.bytes, "");
  ASSERT_EQ(b.Receive(&reply, 5000), 0);
  EXPECT_EQ(reply.code, 4u);
  EXPECT_EQ(reply.bytes, std::string("\x00\x01", 2));
  ASSERT_TRUE(WaitReceived(2));
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(received_[0].first.pid, getpid());
  EXPECT_NE(received_[0].first.id, received_[1].first.id);
  EXPECT_NE(channel_.PeerOfProcess(getpid()), 0u);
}

TEST_F(ChannelFixture, MessagesLargerThanAPacketCrossInBothDirections) {
  // Three packets plus 17 bytes, filled with a moving pattern so that a lost, doubled or reordered
  // packet changes the bytes.
  std::string big(3 * kChannelPacketSize + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ChannelClient client;
  ASSERT_EQ(client.Connect(kLauncherSocketName, dir_.path().string()), 0);
  ASSERT_EQ(client.Send(5, big), 0);
  // The small message sent right behind the large one checks that the message boundary survives
  // reassembly.
  ASSERT_EQ(client.Send(7, "after"), 0);
  ChannelMessage reply;
  ASSERT_EQ(client.Receive(&reply, 5000), 0);
  EXPECT_EQ(reply.code, 6u);
  EXPECT_TRUE(reply.bytes == big);
  ASSERT_EQ(client.Receive(&reply, 5000), 0);
  EXPECT_EQ(reply.code, 8u);
  EXPECT_EQ(reply.bytes, "after");
}

TEST_F(ChannelFixture, ABrokenFrameOrAClosedPeerEndsTheConnection) {
  ChannelClient client;
  ASSERT_EQ(client.Connect(kLauncherSocketName, dir_.path().string()), 0);
  ASSERT_EQ(client.Send(21, "", 0), 0);
  ASSERT_TRUE(WaitReceived(1));
  uint32_t peer = received_[0].first.id;
  EXPECT_TRUE(channel_.IsOpen(peer));
  // Sent with send() straight on the socket, past the client's framing: three bytes cannot hold a
  // header, so the channel drops the connection.
  ASSERT_EQ(send(client.fd(), "abc", 3, 0), 3);  // shorter than a header
  ChannelMessage reply;
  EXPECT_EQ(client.Receive(&reply, 5000), ECONNRESET);
  EXPECT_TRUE(Eventually([&] { return !channel_.IsOpen(peer); }));
  // Sending to a peer whose connection has closed reports false.
  EXPECT_FALSE(channel_.Send(peer, 2, "late"));

  ChannelClient other;
  ASSERT_EQ(other.Connect(kLauncherSocketName, dir_.path().string()), 0);
  ASSERT_EQ(other.Send(21, "", 0), 0);
  ASSERT_TRUE(WaitReceived(2));
  uint32_t second = received_[1].first.id;
  // Closing from the client side ends the peer on the channel side as well.
  other.Close();
  EXPECT_TRUE(Eventually([&] { return !channel_.IsOpen(second); }));
}

TEST_F(ChannelFixture, TheSocketExistsOnlyWhileListening) {
  ChannelClient kept;
  ASSERT_EQ(kept.Connect(kLauncherSocketName, dir_.path().string()), 0);
  // Unlistening removes the socket name, so new connects fail with ENOENT, while the connection
  // already accepted stays open.
  channel_.Unlisten(kLauncherSocketName);
  EXPECT_FALSE(channel_.IsListening(kLauncherSocketName));
  ChannelClient late;
  EXPECT_EQ(late.Connect(kLauncherSocketName, dir_.path().string()), ENOENT);
  // A connection made earlier keeps working.
  ASSERT_EQ(kept.Send(1, "", 0), 0);
  ChannelMessage reply;
  ASSERT_EQ(kept.Receive(&reply, 5000), 0);
  EXPECT_EQ(reply.code, 2u);

  // A stale socket of a dead launcher is replaced; anything else under the name is not.
  int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  // Binding creates the socket file, and closing it leaves the file with nobody listening, as a
  // dead launcher would. Listen replaces such a file but refuses a plain file (EEXIST) and a name
  // that climbs out of the folder (EINVAL).
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::string path = channel_.SocketPath("stale");
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(stale);
  EXPECT_EQ(channel_.Listen("stale"), 0);
  dir_.Write("plain", "x");
  EXPECT_EQ(channel_.Listen("plain"), EEXIST);
  EXPECT_EQ(channel_.Listen("../escape"), EINVAL);
}

// The handler may stop the channel: what the peer sent after that message is never handled, its
// connection and the socket go; the channel starts again on the same window thread.
TEST_F(ChannelFixture, StoppedFromItsHandlerAndStartedAgain) {
  ChannelClient client;
  ASSERT_EQ(client.Connect(kLauncherSocketName, dir_.path().string()), 0);
  // The second message is sent right behind the stop code. It must never be handled, because the
  // handler stops the channel first.
  ASSERT_EQ(client.Send(kStopCode, "", 0), 0);
  ASSERT_EQ(client.Send(1, "", 0), 0);
  ChannelMessage reply;
  EXPECT_EQ(client.Receive(&reply, 5000), ECONNRESET);
  EXPECT_FALSE(channel_.IsListening(kLauncherSocketName));
  ChannelClient late;
  EXPECT_EQ(late.Connect(kLauncherSocketName, dir_.path().string()), ENOENT);
  // Gives a wrongly handled second message time to arrive before the count is checked.
  SleepMs(100);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].second.code, kStopCode);
  }

  // Restarting on the loop thread succeeds. A second start, from the test thread, reports EALREADY
  // because the channel is already running.
  EXPECT_EQ(loop_.Send([this] { return intptr_t{StartChannel()}; }), 0);
  EXPECT_EQ(StartChannel(), EALREADY);
  ASSERT_EQ(channel_.Listen(kLauncherSocketName), 0);
  ChannelClient again;
  ASSERT_EQ(again.Connect(kLauncherSocketName, dir_.path().string()), 0);
  ASSERT_EQ(again.Send(3, "x"), 0);
  ASSERT_EQ(again.Receive(&reply, 5000), 0);
  EXPECT_EQ(reply.code, 4u);
  EXPECT_EQ(reply.bytes, "x");
  // A zero wait answers at once; a short one times out (the receive time-out of the socket).
  EXPECT_EQ(again.Receive(&reply, 0), ETIMEDOUT);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(again.Receive(&reply, 150), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(140));
  ASSERT_EQ(again.Send(5, "y"), 0);
  ASSERT_EQ(again.Receive(&reply, -1), 0);
  EXPECT_EQ(reply.code, 6u);
}

// The probe runs as nobody; only root can switch users.
std::string RunAsNobody(const std::string& socket_path, const std::string& code) {
  // User and group 65534, with no extra groups. 2>&1 folds setpriv's own errors into the output,
  // so they show up in the comparison.
  std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " CHANNEL_PROBE " " +
                        socket_path + " " + code + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  pclose(pipe);
  return out;
}

TEST_F(ChannelFixture, APeerOfAnotherUserIsRefused) {
  // Skipped rather than failed when not running as root.
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  // The 0700 folder keeps another user away from the socket altogether.
  EXPECT_EQ(RunAsNobody(channel_.SocketPath(kLauncherSocketName), "1"), "connect-error 13\n");
  // With the folder opened up (a shared or misconfigured runtime folder), the user id check of
  // the connection still refuses it: no reply and nothing reaches the handler.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  // The socket file is opened up too, so only the check of the connecting process's user id is
  // left to refuse the peer.
  ASSERT_EQ(chmod(channel_.SocketPath(kLauncherSocketName).c_str(), 0777), 0);
  std::string out = RunAsNobody(channel_.SocketPath(kLauncherSocketName), "1");
  // Depending on when the channel drops the refused connection, the probe either sees it closed or
  // fails to send.
  EXPECT_TRUE(out == "closed\n" || out.rfind("send-error", 0) == 0) << out;
  // The refusal is counted exactly once.
  EXPECT_EQ(channel_.refused_count(), 1u);
  // The same probe as this user is answered.
  std::string command = std::string(CHANNEL_PROBE " ") + channel_.SocketPath(kLauncherSocketName) + " 1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 64> line{};
  ASSERT_NE(fgets(line.data(), line.size(), pipe), nullptr);
  pclose(pipe);
  EXPECT_STREQ(line.data(), "reply 2\n");
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(received_.size(), 1u);
  // The one handled message came from the probe process, which is why its pid differs from this
  // test's. The refused peer's message never reached the handler.
  EXPECT_NE(received_[0].first.pid, getpid());
}

}  // namespace
}  // namespace platform
