/*
 * Drives one run of the game. GameSession::Execute checks the page scripts, the server list and
 * the hash of a listed executable, then listens under the game title, spawns the game and starts
 * the 500 ms monitor. Launcher<VoiceLounge>::OnChannelMessage filters senders, decodes
 * little-endian int32 fields and UTF-16LE texts, and answers through Reply or the virtual slots,
 * which GameSession fills with publisher, server list and SessionOwner calls. MonitorTick notices
 * the ended process, waits briefly for its last messages, and posts DeriveGameEnd so the end is
 * computed after messages already queued.
 */
#include "launcher_web/game_session.h"

#include <algorithm>
#include <cstring>

#include "launcher_web/config_strings.h"
#include "launcher_web/patch/hash_check_list.h"
#include "launcher_web/transfer/file_hash.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace launcher {
namespace {

using platform::ScriptArg;
using platform::ScriptValue;

// Reads a little-endian signed 32-bit value at offset at; callers check that four bytes remain.
// Bytes 01 00 00 80 give 0x80000001, that is -2147483647.
int32_t ReadInt(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return static_cast<int32_t>(v);
}

// This is the inverse of ReadInt: the four bytes are written lowest first, so 258 gives 02 01 00
// 00 and -1 gives four FF bytes.
std::string IntBytes(int32_t value) {
  std::string out(4, '\0');
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Link and extra as the game reads them: UTF-16LE "link|extra" with a terminating zero.
std::string LinkBytes(const std::string& link, const std::string& extra) {
  // The bar is written even when both parts are empty, and the two zero bytes are the UTF-16
  // terminator.
  return platform::Utf8ToUtf16LeBytes(link + "|" + extra) + std::string(2, '\0');
}

}  // namespace

// A c of -1 is the GameExitInfo default, so it stands for no 1020 message (or one carrying -1). In
// that case the result is kEndNoExitInfo with the low 16 bits of the last message code. Otherwise
// the code is the low half of c when b is non-zero, and the detail is the high half when c is
// negative. For example, b=1, c=0x80050002 gives code 2 and detail 0x8005, while b=0, c=5 gives 0
// and 0.
GameEnd DeriveGameEnd(const GameExitInfo& info, uint32_t last_message_code) {
  if (info.c == -1) return {kEndNoExitInfo, last_message_code & 0xFFFFu};
  const uint32_t c = static_cast<uint32_t>(info.c);
  return {static_cast<uint16_t>(info.b != 0 ? c & 0xFFFFu : 0), info.c < 0 ? c >> 16 : 0u};
}

std::string GameCommandLine(const std::string& executable, const std::string& language) {
  std::string line = "\"" + executable + "\"";
  if (!language.empty()) line += " -LANGUAGEEXT=" + language;
  // The text keeps within 1024 characters (counted as UTF-16 units), as the buffer it fills.
  while (platform::Utf16Length(line) > 1024) {
    line.pop_back();
    while (!line.empty() && (static_cast<uint8_t>(line.back()) & 0xC0) == 0x80) line.pop_back();
  }
  return line;
}

std::vector<std::string> GameArguments(const std::string& executable, const std::string& language) {
  // Unlike GameCommandLine, nothing is quoted or shortened, because each element is handed over as
  // its own argument.
  if (language.empty()) return {executable};
  return {executable, "-LANGUAGEEXT=" + language};
}

// --- Launcher<VoiceLounge> -----------------------------------------------------------------------

Launcher<VoiceLounge>::Launcher(platform::LauncherHost& host, platform::GameChannel& channel)
    : host_(host),
      channel_(channel),
      voice_([&channel](int32_t pid) { return channel.PeerOfProcess(pid) != 0; }) {}

Launcher<VoiceLounge>::~Launcher() = default;

// StartGame calls this first, so a new run, even a failed one, never sees the previous game's
// window, exit result, texts or phase. region_tag_ and the voice state are not touched here.
void Launcher<VoiceLounge>::ResetChannel() {
  game_.Release();
  game_pid_ = 0;
  game_window_ = 0;
  drain_ticks_ = 0;
  last_message_code_ = 0;
  start_error_ = 0;
  refresh_ = true;
  game_phase_ = 0;
  channel_text_.clear();
  exit_info_ = GameExitInfo();
  // The block is zeroed and then holds UTF-16LE "none" from byte 8: bytes 8, 10, 12 and 14 get the
  // letters, and the odd bytes stay zero.
  game_block_.fill(0);
  const char16_t kNone[] = u"none";
  for (size_t i = 0; i < 4; ++i) {
    game_block_[8 + 2 * i] = static_cast<uint8_t>(kNone[i]);
  }
  game_status_text_.clear();
}

bool Launcher<VoiceLounge>::StartGame(const std::string& executable, const std::string& language,
                                      int exec_fd) {
  ResetChannel();
  // The command line is recorded before spawning, so it is available for reports even when the
  // start fails.
  last_command_line_ = GameCommandLine(executable, language);
  platform::Process process;
  int rc = platform::SpawnProcess(GameArguments(executable, language), exec_fd, &process);
  // A non-zero SpawnProcess result is kept in start_error_; Execute sends its low 16 bits as the
  // detail.
  if (rc != 0) {
    start_error_ = rc;
    return false;
  }
  game_pid_ = process.pid();
  game_ = std::move(process);
  return true;
}

void Launcher<VoiceLounge>::ReleaseGame() {
  // The process id stays until the next start: a late message of the ended game is still judged
  // against it (and never gets a reply, the game window being gone).
  game_.Release();
  // Without a window, Reply drops every answer until a new game's first message sets it again.
  game_window_ = 0;
}

// Polling has a side effect: an ended process is released here, so game_held() turns false.
bool Launcher<VoiceLounge>::GameRunning() {
  if (!game_.valid()) return false;
  if (game_.IsRunning()) return true;
  ReleaseGame();
  return false;
}

bool Launcher<VoiceLounge>::Reply(uint32_t code, const std::string& bytes) {
  if (game_window_ == 0 || !channel_.IsOpen(game_window_)) return false;
  return channel_.Send(game_window_, code, bytes);
}

// Codes 1002, 1004, 1009 and 1012 set phases 1 to 4; any other code keeps the phase and returns.
// Leaving phase 1 forces the next server list refetch, and leaving phase 4 leaves the voice room.
// For example, phase 4 followed by code 1002 calls LeaveRoom and sets phase 1.
void Launcher<VoiceLounge>::PhaseUpdate(uint32_t code) {
  int phase = game_phase_;
  switch (code) {
    case 1002: phase = 1; break;
    case 1004: phase = 2; break;
    case 1009: phase = 3; break;
    case 1012: phase = 4; break;
    default: break;
  }
  if (phase == game_phase_) return;
  if (game_phase_ == 1) refresh_ = true;
  if (game_phase_ == 4) voice_.LeaveRoom();
  game_phase_ = phase;
}

void Launcher<VoiceLounge>::OnChannelMessage(const platform::ChannelPeer& from,
                                              const platform::ChannelMessage& message) {
  const uint32_t code = message.code;
  const std::string& bytes = message.bytes;
  // No game running: an armed external command takes the message first.
  if (!GameRunning() && ExternalCommand(code, bytes)) return;

  const bool from_voice = voice_.window_known() && from.pid == voice_.window();
  // Accepted senders are the voice-start code, the voice program (its pid equal to
  // voice_.window()), codes 1020 and 1021 from any peer, the learned game window, and, before a
  // window is learned, any peer with the game's pid. Everything else is dropped without a reply.
  const bool accepted = code == voice::kVoiceStarted || from_voice || code == 1020 || code == 1021 ||
                        (game_window_ != 0 && from.id == game_window_) ||
                        (game_window_ == 0 && game_pid_ != 0 && from.pid == game_pid_);
  if (!accepted) return;
  if (code == voice::kVoiceStarted || from_voice) {
    // A payload under four bytes gives status -1 and empty data. Otherwise the first int32 is the
    // status and the remaining bytes are passed on.
    int32_t status = bytes.size() >= 4 ? ReadInt(bytes, 0) : -1;
    voice_.OnEvent(code, status, bytes.size() >= 4 ? bytes.substr(4) : std::string());
    return;
  }
  // The first sender accepted here while a game is held becomes the reply target for the rest of
  // the run.
  if (game_.valid() && game_window_ == 0) game_window_ = from.id;
  // DeriveGameEnd uses this code when the game ends without an exit result.
  last_message_code_ = code;

  switch (code) {
    case 1: {
      std::string id;
      // Without an id the reply still goes out, with an empty payload.
      Reply(2, GetUserId(&id) ? id : std::string());
      return;
    }
    case 3: {
      std::string token;
      Reply(4, GetGameToken(&token) ? token : std::string());
      return;
    }
    case 5: {
      // Only an exact four-byte payload gives a column; anything else gives 0. A negative column
      // forces a refetch and asks for column 0.
      int32_t column = bytes.size() == 4 ? ReadInt(bytes, 0) : 0;
      if (column < 0) {
        refresh_ = true;
        column = 0;
      }
      SendServerList(column, refresh_);
      return;
    }
    case 7:
      // The text is stored as UTF-16LE and used by the create (8) and join (10) requests that
      // follow.
      channel_text_ = bytes;
      return;
    case 8:
      if (!voice_.CreateRoom(platform::Utf16LeBytesToUtf8(channel_text_))) Reply(9, "");
      return;
    case 10: {
      int32_t room = bytes.size() >= 4 ? ReadInt(bytes, 0) : 0;
      if (!voice_.JoinRoom(room, platform::Utf16LeBytesToUtf8(channel_text_))) Reply(11, "");
      return;
    }
    case 12:
      if (!voice_.LeaveRoom()) Reply(13, "");
      return;
    case 15:
      // When a volume cannot be queried, the game receives a volume of 0 in the matching reply (16
      // for the speaker, 18 for the microphone).
      if (!voice_.GetSpeakerVolume()) Reply(16, IntBytes(0));
      return;
    case 17:
      if (!voice_.GetMicVolume()) Reply(18, IntBytes(0));
      return;
    case 19:
      if (bytes.size() == 4) voice_.SetSpeakerVolume(ReadInt(bytes, 0));
      return;
    case 20:
      if (bytes.size() == 4) voice_.SetMicVolume(ReadInt(bytes, 0));
      return;
    case 21:
      return;
    case 25:
      if (bytes.size() >= 4) OnOpenPopup(ReadInt(bytes, 0));
      return;
    case 26: {
      if (bytes.size() < 4) return;
      int32_t id = ReadInt(bytes, 0);
      std::string link, extra;
      // The text after the four-byte id is UTF-16LE, and reply 27 echoes the id ahead of the link
      // bytes.
      GetWebLink(id, platform::Utf16LeBytesToUtf8(std::string_view(bytes).substr(4)), &link, &extra);
      Reply(27, IntBytes(id) + LinkBytes(link, extra));
      return;
    }
    case 28: {
      if (bytes.size() < 8) return;
      int32_t first = ReadInt(bytes, 0), second = ReadInt(bytes, 4);
      std::string link, extra;
      GetQuestClearLink(static_cast<uint32_t>(first), second, &link, &extra);
      Reply(29, IntBytes(first) + IntBytes(second) + LinkBytes(link, extra));
      return;
    }
    case 1000:
      // Only a payload of exactly the block's 520 bytes is taken.
      if (bytes.size() != game_block_.size()) return;
      std::memcpy(game_block_.data(), bytes.data(), game_block_.size());
      game_block_[518] = game_block_[519] = 0;  // the text always ends
      // Execute loads the region tag; before that it is empty and nothing is sent.
      if (!region_tag_.empty()) Reply(24, region_tag_);
      return;
    case 1006:
      refresh_ = true;
      return;
    case 1020:
      // Only an exact twelve-byte payload is taken, as a, b and c in order; DeriveGameEnd reads it
      // when the game ends.
      if (bytes.size() == 12) exit_info_ = {ReadInt(bytes, 0), ReadInt(bytes, 4), ReadInt(bytes, 8)};
      return;
    case 1021:
      game_status_text_ = bytes;
      return;
    case 1026: {
      uint16_t first = 0, second = 0;
      // The payload holds two little-endian 16-bit values, and a missing one stays 0, so bytes 05
      // 00 give server 5, level 0.
      if (bytes.size() >= 2) first = static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8);
      if (bytes.size() >= 4) second = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2]) | static_cast<uint8_t>(bytes[3]) << 8);
      OnCustomValue(first, second);
      return;
    }
    case 1027: {
      std::string text = platform::Utf16LeBytesToUtf8(bytes);
      if (text.empty()) return;
      // Only the first two bar-separated parts are used: "a|b|c" gives ("a", "b") and "a" gives
      // ("a", "").
      size_t bar = text.find('|');
      if (bar == std::string::npos) {
        OnTrackEvent(text, "");
      } else {
        size_t next = text.find('|', bar + 1);
        OnTrackEvent(text.substr(0, bar), text.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1));
      }
      return;
    }
    default:
      // Codes handled above never get here, so they are neither reported nor used for the phase.
      // Unknown codes under 1000, and 0xFFFFFFFF, are ignored.
      if (code >= 1000 && code != 0xFFFFFFFFu) {
        OnGameEvent(code, bytes);
        PhaseUpdate(code);
      }
      return;
  }
}

// --- GameSession ---------------------------------------------------------------------------------

GameSession::GameSession(SessionOwner& owner, Publisher& publisher, platform::LauncherHost& host,
                         platform::GameChannel& channel, uint32_t idle_interval_seconds, Clock now)
    : Launcher<VoiceLounge>(host, channel),
      owner_(owner),
      publisher_(publisher),
      idle_interval_(idle_interval_seconds),
      now_(now),
      server_list_(now) {}

// The destructor stops the channel handlers and the monitor timer before the members they use go
// away.
GameSession::~GameSession() { Stop(); }

void GameSession::RegisterCommands(CommandTable& commands) {
  commands.Add("execute", [this](const std::string& args) { Execute(args); });
}

void GameSession::Stop() {
  channel_.Stop();
  host_.Thread().StopTimer(kGameMonitorTimer);
}

int GameSession::StartChannel(const std::string& folder) {
  int rc = channel_.Start(folder, &host_.Thread(),
                          [this](const platform::ChannelPeer& from, platform::ChannelMessage message) {
                            OnChannelMessage(from, message);
                          });
  if (rc != 0) return rc;
  // A Start error is returned before Listen is tried. Listening under the window handle in decimal
  // lets external commands reach the launcher.
  return channel_.Listen(std::to_string(host_.Handle()));
}

bool GameSession::ExternalCommand(uint32_t code, const std::string& bytes) {
  return owner_.HandleExternalCommand(code, bytes);
}

void GameSession::RestoreTitle() {
  host_.SetTitle(LoadConfigString(kStrWindowTitle));
  // The game finds the launcher by its title; with the title gone, so is the socket.
  channel_.Unlisten(kGameWindowTitle);
}

int GameSession::CheckProtectedExecutable(const std::string& executable, platform::File* checked) {
  patch::IniRef document = owner_.VersionDocument();
  // Without a version document nothing is checked and *checked stays closed.
  if (!document) return 0;
  patch::HashCheckList list;
  std::string key = owner_.PublicKey();
  // Both Load and Verify must return 1; any other result ends the start with kEndSignedList.
  if (list.Load(*document) != 1 ||
      list.Verify(reinterpret_cast<const uint8_t*>(key.data()), key.size()) != 1) {
    return kEndSignedList;
  }
  // Entries name files relative to the game folder; the executable may be given either way.
  const std::string wanted = platform::ToSlashes(executable);
  const std::string folder = owner_.GameFolder();
  const patch::HashCheckList::Entry* entry = nullptr;
  // Paths are compared with slashes unified and ASCII case ignored, either as listed or joined to
  // the game folder. The first match wins, and an executable missing from the list starts
  // unchecked.
  for (const auto& e : list.entries()) {
    if (platform::EqualsIgnoreAsciiCase(platform::ToSlashes(e.path), wanted) ||
        platform::EqualsIgnoreAsciiCase(platform::JoinPath(folder, e.path), wanted)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return 0;
  platform::File file = platform::File::Open(executable, platform::File::Mode::kRead);
  if (!file.IsOpen()) return kEndProtectedFile;
  // Hashed through the descriptor that will be run, so the bytes checked are the bytes started.
  transfer::FileHash hash;
  hash.Reset();
  std::vector<char> buffer(64 * 1024);
  // The file is read in 64 KiB blocks. A read error counts as a protected-file failure, the same
  // as a digest mismatch.
  for (;;) {
    int64_t n = file.Read(buffer.data(), buffer.size());
    if (n < 0) return kEndProtectedFile;
    if (n == 0) break;
    hash.Update(buffer.data(), static_cast<size_t>(n));
  }
  std::string digest;
  if (!hash.GetHexDigest(&digest) || digest != entry->value) return kEndProtectedFile;
  *checked = std::move(file);
  return 0;
}

void GameSession::Execute(const std::string& language) {
  // The steps run in this order and each failure returns early. The two script failures return
  // without a game-end message.
  if (!language.empty()) owner_.SetLanguage(language);
  publisher_.OnGameStart();
  owner_.StopWorker();
  // The tag is converted once per start so that the reply to message 1000 sends it as UTF-16LE.
  region_tag_ = platform::Utf8ToUtf16LeBytes(LoadConfigString(kStrRegionTag));

  std::string permission;
  if (!owner_.GetScriptString("l2w_getUserPermission", &permission, true)) return;
  server_list_.set_user_permission(platform::ParseAutoBase(permission));
  std::string list_url;
  if (!owner_.GetScriptString("l2w_getServerList", &list_url, true)) return;
  server_list_.set_list_url(list_url);
  int status = server_list_.Fetch();
  // Status 0 and 200 pass; any other status, such as 404, sends SendGameEnd(273, 404).
  if (status != 0 && status != 200) {
    owner_.SendGameEnd(kEndServerList, static_cast<uint32_t>(status));
    return;
  }

  const std::string executable = owner_.GameExecutable();
  // Kept open until the start, so that what was checked is what runs.
  platform::File checked;
  if (int end = CheckProtectedExecutable(executable, &checked); end != 0) {
    owner_.SendGameEnd(static_cast<uint16_t>(end), 0);
    return;
  }

  // The title and the listener go up before the spawn so the starting game can find the launcher.
  // RestoreTitle takes both down when the start fails or the game ends.
  host_.SetTitle(kGameWindowTitle);
  channel_.Listen(kGameWindowTitle);
  // With nothing checked the descriptor is -1, and the path is run instead.
  bool started = StartGame(executable, owner_.Language(), checked.IsOpen() ? checked.fd() : -1);
  // The launcher's copy of the file is closed whether or not the start worked.
  checked.Close();
  if (!started) {
    RestoreTitle();
    owner_.SendGameEnd(kEndStartFailed, static_cast<uint32_t>(start_error_) & 0xFFFFu);
    return;
  }
  host_.Thread().StartTimer(kGameMonitorTimer, kGameMonitorPeriodMs, [this] { MonitorTick(); });
  host_.Hide();
  if (owner_.UseBackgroundDownload()) {
    // The download is posted so that it starts after Execute has returned.
    host_.Thread().Post([this] { owner_.StartBackgroundDownload(); });
  }
}

void GameSession::MonitorTick() {
  // While the game runs and the idle interval is non-zero, the last event is repeated once more
  // than that many seconds have passed since it. The repeat resets the time: with interval 60 and
  // an event at 1000, a tick at 1061 repeats it, and the next repeat needs a time above 1121.
  if (game_.valid() && game_.IsRunning()) {
    if (idle_interval_ != 0 && last_event_code_ != 0 &&
        last_event_time_ + static_cast<int64_t>(idle_interval_) < now_()) {
      OnGameEvent(last_event_code_, std::string());
    }
    return;
  }
  ReleaseGame();
  // A game's sends do not wait for the launcher as a window message would, so a game can end
  // with messages still on the way (its exit result among them). Its connection closes only
  // after the last of them has been read; until then (for a few ticks at most, in case a child
  // of the game holds the connection) the end waits.
  if (game_pid_ != 0 && channel_.PeerOfProcess(game_pid_) != 0 && ++drain_ticks_ < kDrainTicks) return;
  // With kDrainTicks at 10, the wait lasts at most 9 ticks, about 4.5 s, counted in drain_ticks_,
  // which ResetChannel clears. After it the engine is aborted, the timer is stopped so no tick
  // re-enters, and the worker is awaited.
  owner_.AbortEngine();
  host_.Thread().StopTimer(kGameMonitorTimer);
  owner_.ShowClosingWindow();
  owner_.WaitWorker();
  // Messages already read are queued ahead of this one; the end is derived after them.
  host_.Thread().Post([this] {
    GameEnd end = DeriveGameEnd(exit_info_, last_message_code_);
    OnGameEnded(end.code, end.detail);
  });
}

void GameSession::OnGameEnded(uint16_t code, uint32_t detail) {
  // The end is reported to the publisher and the page before the launcher window comes back.
  publisher_.OnError(code);
  owner_.SendGameEnd(code, detail);
  RestoreTitle();
  host_.Show();
}

void GameSession::OnGameAborted(uint32_t value, uint32_t code) {
  (void)code;
  // The abort arrives while the game runs, so the timer is stopped here to keep MonitorTick from
  // also ending the session. code is not used.
  host_.Thread().StopTimer(kGameMonitorTimer);
  publisher_.OnError(kEndFatalEvent);
  owner_.SendGameEnd(kEndFatalEvent, value);
  RestoreTitle();
  host_.Show();
}

bool GameSession::GetUserId(std::string* bytes) {
  // A negative publisher result fails, and a positive one passes the serial on unchanged. 0 falls
  // back to the user text as UTF-16LE, failing when that text is empty.
  std::string serial;
  int rc = publisher_.GetUserSerial(serial);
  if (rc < 0) return false;
  if (rc > 0) {
    *bytes = serial;
    return true;
  }
  std::string user = owner_.UserText();
  if (user.empty()) return false;
  *bytes = platform::Utf8ToUtf16LeBytes(user);
  return true;
}

bool GameSession::GetGameToken(std::string* bytes) {
  std::string token;
  // This follows GetUserId, except the fallback asks l2w_getOTP without showing errors. A
  // non-empty answer replaces the cached token; otherwise the previous token, possibly empty, is
  // sent, so this branch always succeeds.
  int rc = publisher_.GetGameToken(token);
  if (rc < 0) return false;
  if (rc > 0) {
    *bytes = token;
    return true;
  }
  std::string answer;
  if (owner_.GetScriptString("l2w_getOTP", &answer, false) && !answer.empty()) cached_token_ = answer;
  *bytes = cached_token_;
  return true;
}

bool GameSession::SendServerList(int32_t column, bool refresh) {
  // The fetch result is not checked here; the message is built from whatever the cache holds.
  if (server_list_.NeedsFetch(refresh)) server_list_.Fetch();
  std::string counts;
  if (owner_.GetScriptString("l2w_getUserCharCnt", &counts, false)) {
    server_list_.ApplyCharacterCounts(counts);
  }
  std::string bytes = server_list_.BuildMessage(column);
  if (GameRunning()) {
    // refresh_ is cleared only after a non-empty list was sent, so an empty or dropped list keeps
    // the next request refreshing.
    if (game_window_ != 0 && channel_.IsOpen(game_window_) && Reply(6, bytes) && !bytes.empty()) {
      refresh_ = false;
    }
  }
  return true;
}

void GameSession::OnGameEvent(uint32_t code, const std::string& bytes) {
  // These codes never reach the publisher, the page or the idle repeat.
  if (code == 1000 || code == 1001 || code == 1020 || code == 1021) return;
  publisher_.OnGameEvent(code);
  ScriptValue ignored;
  owner_.CallScript("l2w_gameEvent", {ScriptArg::UInt(code)}, &ignored);
  last_event_code_ = code;
  last_event_time_ = now_();
  // Code 1024 with eight bytes aborts the session unless its second value is one of the two
  // listed. The abort is posted so it runs after this message, and the idle repeat carries no
  // payload, so it never triggers an abort.
  if (code == 1024 && bytes.size() == 8) {
    int32_t v0 = ReadInt(bytes, 0), v1 = ReadInt(bytes, 4);
    if (v1 != 1877 && v1 != 1018) {
      host_.Thread().Post([this, v0, v1] {
        OnGameAborted(static_cast<uint32_t>(v1), static_cast<uint32_t>(v0));
      });
    }
  }
}

void GameSession::OnCustomValue(uint16_t server_id, uint16_t level) {
  ScriptValue ignored;
  // Two calls are made, for slots 1 and 2, each passing its value as decimal text; server 5 sends
  // "5".
  owner_.CallScript("l2w_setCustomValue",
                    {ScriptArg::Int(1), ScriptArg::String("server_id"), ScriptArg::String(std::to_string(server_id))},
                    &ignored);
  owner_.CallScript("l2w_setCustomValue",
                    {ScriptArg::Int(2), ScriptArg::String("char_level"), ScriptArg::String(std::to_string(level))},
                    &ignored);
}

void GameSession::OnTrackEvent(const std::string& first, const std::string& second) {
  ScriptValue ignored;
  owner_.CallScript("l2w_trackEvent",
                    {ScriptArg::String("purchase"), ScriptArg::String(first), ScriptArg::String(second)},
                    &ignored);
}

void GameSession::OnOpenPopup(int32_t id) {
  ScriptValue ignored;
  owner_.CallScript("l2w_openPopup", {ScriptArg::Int(id)}, &ignored);
}

void GameSession::GetWebLink(int32_t id, const std::string& text, std::string* link,
                             std::string* extra) {
  // The first argument selects the script: false gives the web-link script and true, below, the
  // quest-clear one.
  owner_.GetLink(false, {ScriptArg::Int(id), ScriptArg::String(text)}, link, extra);
}

void GameSession::GetQuestClearLink(uint32_t first, int32_t second, std::string* link,
                                    std::string* extra) {
  owner_.GetLink(true, {ScriptArg::UInt(first), ScriptArg::Int(second)}, link, extra);
}

}  // namespace launcher
