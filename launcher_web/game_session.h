// The game session: "execute" (checks, start, hide), the game channel with the game and the
// voice program, the 500 ms game monitor, and the end of the game (messages 1029 and 1030).
//
// `Launcher<VoiceLounge>` is the channel endpoint with its virtual slots; `GameSession` fills
// the slots with the publisher, the page and the server list, and asks the launcher window for
// the rest through `SessionOwner`. Everything runs on the window thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher_web/patch/ini_document.h"
#include "launcher_web/publisher/publisher.h"
#include "launcher_web/serverlist/server_list.h"
#include "launcher_web/subsystem.h"
#include "launcher_web/voice/voice_lounge.h"
#include "platform/file.h"
#include "platform/game_channel.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/script.h"

namespace launcher {

using voice::VoiceLounge;

inline constexpr int kGameMonitorTimer = 10001;
inline constexpr uint32_t kGameMonitorPeriodMs = 500;
inline constexpr char kGameWindowTitle[] = "LAUNCHER_WINDOW";

// Codes of "l2w_gameEnd" raised by the game session.
enum GameEndCode : uint16_t {
  kEndServerList = 273,
  kEndSignedList = 274,
  kEndStartFailed = 275,
  kEndProtectedFile = 278,
  kEndFatalEvent = 65285,
  kEndNoExitInfo = 65535,
};

// The game's exit result from code 1020.
struct GameExitInfo {
  int32_t a = 12, b = 0, c = -1;
};

// The end code and detail of a finished game from its exit result and last message code.
struct GameEnd {
  uint16_t code;
  uint32_t detail;
};
GameEnd DeriveGameEnd(const GameExitInfo& info, uint32_t last_message_code);

// The game's command line text, as reports and tests show it: "\"exe\" -LANGUAGEEXT=lang", or
// "\"exe\"" without a language; at most 1024 characters.
std::string GameCommandLine(const std::string& executable, const std::string& language);
// What the process actually receives: [executable, "-LANGUAGEEXT=" language] or [executable].
std::vector<std::string> GameArguments(const std::string& executable, const std::string& language);

// What the game session needs from the launcher window.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // CLauncher's page calls (see launcher.h).
  virtual int CallScript(const std::string& function, const std::vector<platform::ScriptArg>& args,
                         platform::ScriptValue* result) = 0;
  virtual bool GetScriptString(const std::string& function, std::string* out, bool show_error) = 0;
  virtual void SendGameEnd(uint16_t code, uint32_t detail) = 0;
  // Link and extra of "l2w_getWebLinkUrl" (quest false) or "l2w_getQuestClearUrl" (quest true).
  virtual void GetLink(bool quest, const std::vector<platform::ScriptArg>& args, std::string* link,
                       std::string* extra) = 0;
  // A channel message while no game runs: true when the armed external-command flag took it.
  virtual bool HandleExternalCommand(uint32_t code, const std::string& data) = 0;
  // The game paths and texts.
  virtual std::string GameExecutable() = 0;
  virtual std::string GameFolder() = 0;
  virtual std::string Language() = 0;
  virtual void SetLanguage(const std::string& language) = 0;
  virtual std::string UserText() = 0;
  // The patch worker: abort it and wait for it ("execute" step 3); set the engine's abort event
  // only (the game's end); wait for a worker that runs and forget it.
  virtual void StopWorker() = 0;
  virtual void AbortEngine() = 0;
  virtual void WaitWorker() = 0;
  // Message 1028: the background download while the game runs.
  virtual void StartBackgroundDownload() = 0;
  // "use_bg_download" is a non-zero number in the settings.
  virtual bool UseBackgroundDownload() = 0;
  // The held version document (null without one) and the key that verifies its signed list.
  virtual patch::IniRef VersionDocument() = 0;
  virtual std::string PublicKey() = 0;
  // The wait window with "Closing..." that closes by itself.
  virtual void ShowClosingWindow() = 0;
};

template <class Voice>
class Launcher;

// The channel endpoint of the game session. Its operations in slot order are the virtual
// functions below; the owner of the game process and the channel lives here.
template <>
class Launcher<VoiceLounge> {
 public:
  Launcher(platform::LauncherHost& host, platform::GameChannel& channel);
  virtual ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Slots. Byte answers are the reply payloads.
  virtual bool GetUserId(std::string* bytes) = 0;
  virtual bool GetGameToken(std::string* bytes) = 0;
  virtual bool SendServerList(int32_t column, bool refresh) = 0;
  virtual bool Query() { return false; }  // nothing calls it
  virtual void OnGameEvent(uint32_t code, const std::string& bytes) = 0;
  virtual void OnCustomValue(uint16_t server_id, uint16_t level) { (void)server_id, (void)level; }
  virtual void OnTrackEvent(const std::string& first, const std::string& second) { (void)first, (void)second; }
  virtual uint32_t GetWindowHandle() = 0;
  virtual void OnOpenPopup(int32_t id) { (void)id; }
  virtual void GetWebLink(int32_t id, const std::string& text, std::string* link, std::string* extra) {
    (void)id, (void)text, (void)link, (void)extra;
  }
  virtual void GetQuestClearLink(uint32_t first, int32_t second, std::string* link, std::string* extra) {
    (void)first, (void)second, (void)link, (void)extra;
  }

  // The channel entry: one message of a peer (window thread). The external-command check of the
  // window comes first (ExternalCommand).
  void OnChannelMessage(const platform::ChannelPeer& from, const platform::ChannelMessage& message);

  // Clears the per-start state (before every start).
  void ResetChannel();
  // Starts the game; exec_fd >= 0 runs the checked executable from its descriptor. False with
  // start_error() set on failure.
  bool StartGame(const std::string& executable, const std::string& language, int exec_fd);
  // True while a game process is held and has not ended; an ended one is released.
  bool GameRunning();

  // State, for the session code and for tests.
  const std::string& last_command_line() const { return last_command_line_; }
  int32_t game_pid() const { return game_pid_; }
  bool game_held() const { return game_.valid(); }
  uint32_t game_window() const { return game_window_; }
  int start_error() const { return start_error_; }
  uint32_t last_message_code() const { return last_message_code_; }
  bool refresh() const { return refresh_; }
  int game_phase() const { return game_phase_; }
  const std::string& channel_text() const { return channel_text_; }
  const GameExitInfo& exit_info() const { return exit_info_; }
  const std::array<uint8_t, 520>& game_block() const { return game_block_; }
  const std::string& game_status_text() const { return game_status_text_; }
  const std::string& region_tag() const { return region_tag_; }
  VoiceLounge& voice() { return voice_; }
  platform::GameChannel& channel() { return channel_; }

 protected:
  // Sends a reply to the game window while it is open; false when dropped.
  bool Reply(uint32_t code, const std::string& bytes);
  // The message is not the game's and not the voice program's while no game runs: the owner's
  // external-command check. True when it took the message.
  virtual bool ExternalCommand(uint32_t code, const std::string& bytes) = 0;
  // Forgets an ended game process.
  void ReleaseGame();
  void PhaseUpdate(uint32_t code);

  platform::LauncherHost& host_;
  platform::GameChannel& channel_;
  VoiceLounge voice_;

  platform::Process game_;
  int32_t game_pid_ = 0;  // of the last game started, kept after it ended
  uint32_t game_window_ = 0;
  int drain_ticks_ = 0;
  static constexpr int kDrainTicks = 10;
  int start_error_ = 0;
  uint32_t last_message_code_ = 0;
  bool refresh_ = true;
  int game_phase_ = 0;
  std::string channel_text_;  // UTF-16LE
  GameExitInfo exit_info_;
  std::array<uint8_t, 520> game_block_{};
  std::string game_status_text_;  // UTF-16LE
  std::string region_tag_;        // string 317 as UTF-16LE
  std::string last_command_line_;
};

// The launcher's game session: "execute", the slots, the monitor and the end messages. A
// subsystem of CLauncher: it registers "execute" and owns the game channel's handling.
class GameSession : public Launcher<VoiceLounge>, public Subsystem {
 public:
  // Seconds since 1970; tests hand in their own clock.
  using Clock = std::function<int64_t()>;

  GameSession(SessionOwner& owner, Publisher& publisher, platform::LauncherHost& host,
              platform::GameChannel& channel, uint32_t idle_interval_seconds,
              Clock now = &serverlist::ServerListCache::SystemSeconds);
  ~GameSession() override;

  // Subsystem: "execute".
  void RegisterCommands(CommandTable& commands) override;
  // Ends the channel (no handler runs afterwards) and the monitor.
  void Stop() override;
  // Starts the channel in the checked channel folder and makes the launcher reachable under its
  // window handle (for external commands). 0 or errno.
  int StartChannel(const std::string& folder);

  // The page command "execute"(language).
  void Execute(const std::string& language);
  // Timer 10001.
  void MonitorTick();
  // Messages 1029 (value, code) and 1030 (code, detail).
  void OnGameAborted(uint32_t value, uint32_t code);
  void OnGameEnded(uint16_t code, uint32_t detail);

  // Slots.
  bool GetUserId(std::string* bytes) override;
  bool GetGameToken(std::string* bytes) override;
  bool SendServerList(int32_t column, bool refresh) override;
  void OnGameEvent(uint32_t code, const std::string& bytes) override;
  void OnCustomValue(uint16_t server_id, uint16_t level) override;
  void OnTrackEvent(const std::string& first, const std::string& second) override;
  uint32_t GetWindowHandle() override { return host_.Handle(); }
  void OnOpenPopup(int32_t id) override;
  void GetWebLink(int32_t id, const std::string& text, std::string* link, std::string* extra) override;
  void GetQuestClearLink(uint32_t first, int32_t second, std::string* link, std::string* extra) override;

  serverlist::ServerListCache& server_list() { return server_list_; }
  const std::string& cached_game_token() const { return cached_token_; }
  uint32_t last_event_code() const { return last_event_code_; }

 protected:
  bool ExternalCommand(uint32_t code, const std::string& bytes) override;

 private:
  // Step 7 of "execute": 0 when the start may go on (*checked holds the checked executable open,
  // or stays closed when nothing was checked), else the "l2w_gameEnd" code (274 or 278).
  int CheckProtectedExecutable(const std::string& executable, platform::File* checked);
  void RestoreTitle();

  SessionOwner& owner_;
  Publisher& publisher_;
  const uint32_t idle_interval_;
  const Clock now_;
  serverlist::ServerListCache server_list_;
  std::string cached_token_;
  uint32_t last_event_code_ = 0;
  int64_t last_event_time_ = 0;
};

}  // namespace launcher
