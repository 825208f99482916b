// Publisher_Quarn: the publisher services on the login SDK (through CQMManager) and the game log
// library. It attaches to the authentication handed over on the command line, supplies the user
// serial and the game token, decorates page URLs, and reports stages and errors through its
// LogWorker thread. Created and called on the window thread only; the LogWorker only takes records
// from the queue and hands them to the game log library.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "launcher_web/publisher/publisher.h"
#include "platform/host.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace launcher {

// The five calls of the game log library the publisher makes. Results as the library's exports.
class GameLogLibrary {
 public:
  virtual ~GameLogLibrary() = default;
  virtual int Initialize(const std::u16string& game, const std::u16string& base_url,
                         const std::u16string& session_id) = 0;
  virtual void SetQuarnSN(uint32_t low, uint32_t high) = 0;
  virtual int WriteStageLog(int32_t stage, const std::u16string& comment) = 0;
  virtual int WriteErrorLog(int32_t error, const std::u16string& comment) = 0;
  virtual void Finalize() = 0;
};

// The linked libstagelog.so.
std::unique_ptr<GameLogLibrary> LinkedGameLogLibrary();

// The session id of a command line: the text after "/sid=" in the first argument that has it.
std::string SessionIdFromCommandLine(const std::string& command_line);

class Publisher_Quarn : public Publisher {
 public:
  struct Settings {
    int32_t game_code = 0;       // configuration string 332
    std::string game_log_host;   // host[:port] of the game-log service
  };

  // host shows the message boxes; game_log is the game log library. Both outlive the object.
  Publisher_Quarn(Settings settings, platform::LauncherHost& host, GameLogLibrary& game_log);
  ~Publisher_Quarn() override;
  Publisher_Quarn(const Publisher_Quarn&) = delete;
  Publisher_Quarn& operator=(const Publisher_Quarn&) = delete;

  bool UsesCommandLineUrl() override { return false; }
  bool Initialize(const std::string& command_line) override;
  bool IsInitialized() override { return initialized_; }
  bool AuthUrl(AtlUrl& url) override;
  int GetUserSerial(std::string& out) override;
  int GetGameToken(std::string& out) override;
  bool AuthUrl(std::string& url) override;
  void OnPatchStart(int32_t mode) override;
  void OnGameStart() override;
  void OnGameEvent(uint32_t code) override;
  void OnError(int32_t code) override;

  bool IsLogActive() const { return log_active_; }
  uint32_t UserSerial() const { return user_serial_; }
  // Blocks until the LogWorker has handed every queued record to the library or stopped (tests).
  void FlushForTesting();

 protected:
  // The first IPv4 address of the local host name in host byte order; 0 when it cannot be found.
  virtual uint32_t LocalHostAddress();

 private:
  struct LogRecord {
    bool is_error;
    int32_t code;
  };

  void ShowError(const std::string& text);
  bool DecorateUrl(std::string* url);
  void Queue(bool is_error, int32_t code);
  int LogWorker();
  bool Send(const LogRecord& record);

  const Settings settings_;
  platform::LauncherHost& host_;
  GameLogLibrary& game_log_;

  bool initialized_ = false;
  bool log_active_ = false;
  uint32_t user_serial_ = 0;
  platform::Thread worker_;
  std::unique_ptr<platform::Event> stop_event_;  // signalled: the queue is closed
  platform::Event wake_{false, false};

  platform::Mutex mu_;
  // guarded by mu_
  std::deque<LogRecord> queue_ GUARDED_BY(mu_);
  bool sending_ GUARDED_BY(mu_) = false;
};

}  // namespace launcher
