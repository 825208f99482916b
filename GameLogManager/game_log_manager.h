// GameLogManager: the process-wide object behind the stagelog exports. It formats stage and error
// reports into request URLs, keeps at most 8 waiting in its queue, and hands them to its
// SenderThread, which sends each one as an HTTP GET with the three session cookies.
//
// Threads: Initialize, Finalize and the setters are called from one thread; Write may come from
// any thread (the queue has its own lock); the SenderThread is the only one touching the network,
// and never holds the lock while it does.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace stagelog {

// One queued report. Texts are cut to the lengths the record holds.
struct LogRequest {
  static constexpr size_t kMaxMachineId = 9;
  static constexpr size_t kMaxOwnerId = 31;
  static constexpr size_t kMaxSessionId = 31;
  static constexpr size_t kMaxUrl = 1023;

  std::u16string machine_id;
  std::u16string owner_id;
  std::u16string session_id;
  std::u16string url;
};

// Sends one request: agent text, cookies "_MID", "_OID", "_SID", no proxy; the answer is not
// examined. Returns when the request is done or stop answers true (polled while waiting).
class RequestSender {
 public:
  virtual ~RequestSender() = default;
  virtual void Send(const LogRequest& request, const std::u16string& agent,
                    const std::function<bool()>& stop) = 0;
};

// The libcurl sender.
std::unique_ptr<RequestSender> NewCurlSender();

// Where the manager reads the machine. Tests replace any of them.
struct MachineSources {
  std::function<std::string()> command_line;        // the process command line
  std::function<std::u16string()> environment;      // the client environment string
  std::function<std::u16string()> machine_id;       // 8 characters or empty
  std::function<bool(uint64_t*)> performance_counter;
};
MachineSources DefaultMachineSources();

// Passport token parse: the owner id of a token, or false when the token is not valid.
bool ParsePassportToken(std::u16string_view token, int64_t* owner_id);
// Searches a command line for the first valid passport token ("QP"); 0 when none.
int64_t OwnerIdFromCommandLine(std::u16string_view command_line);
// Percent-encodes a comment's UTF-8 bytes; empty when the result would pass 1023 characters.
std::u16string EncodeComment(std::u16string_view comment);

class GameLogManager {
 public:
  static constexpr size_t kQueueCapacity = 8;

  GameLogManager(MachineSources sources, std::unique_ptr<RequestSender> sender);
  virtual ~GameLogManager();
  GameLogManager(const GameLogManager&) = delete;
  GameLogManager& operator=(const GameLogManager&) = delete;

  // 1 on success; 0 when already initialised, the base URL is empty, or the sender cannot start.
  int Initialize(std::u16string_view game_code, std::u16string_view base_url, std::u16string_view session_id);
  void Finalize();
  // 1 when queued; 0 when not initialised or the queue is full.
  int WriteStage(int32_t stage, std::u16string_view comment);
  int WriteError(int32_t error, std::u16string_view comment);
  void SetOwnerId(int64_t owner_id) { owner_id_.store(owner_id); }
  void SetUserId(std::u16string_view user_id) { user_id_ = user_id; }
  const std::u16string& SessionId() const { return session_id_; }
  const std::u16string& Agent() const { return agent_; }
  int32_t LastStage() EXCLUDES(mu_);
  bool Initialized() const { return initialized_; }
  size_t QueuedForTesting() EXCLUDES(mu_);

 private:
  int Write(bool is_stage, int32_t number, std::u16string_view comment);
  int SenderThread();

  MachineSources sources_;
  std::unique_ptr<RequestSender> sender_;
  const std::u16string machine_id_;

  std::unique_ptr<platform::Event> stop_event_;
  std::unique_ptr<platform::Event> wake_event_;
  std::unique_ptr<platform::Thread> thread_;

  // Set by the one calling thread (see the header comment).
  bool initialized_ = false;
  std::u16string agent_ = u"Unknown";
  std::u16string base_url_;
  std::u16string session_id_;
  std::u16string user_id_;
  std::atomic<int64_t> owner_id_{0};

  platform::Mutex mu_;
  // guarded by mu_
  int32_t last_stage_ GUARDED_BY(mu_) = 0;
  std::deque<LogRequest> queue_ GUARDED_BY(mu_);
};

}  // namespace stagelog
