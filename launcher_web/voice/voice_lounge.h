// The voice chat bridge: the game's voice requests become command URLs handed to the voice
// program's command-line tool, and the voice program's own messages (over the game channel) keep
// the bridge's view of its state. Window thread only.
//
// On this platform the voice program's "window" is its process: the first 4 bytes of its data
// file hold its process id (little-endian), and the window exists while that process has a
// connection to the launcher's channel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace voice {

// Outside facts of the voice program.
inline constexpr char kVoiceRegistryKey[] = "Software\\Ostrel Corporation\\Voice Lounge\\User Pref";
inline constexpr char kVoiceRegistryValue[] = "Main Path";
inline constexpr char kVoiceTool[] = "VlCmdLine.exe";
inline constexpr char kVoiceDataFile[] = "VoiceLounge/Maininfo.dat";

// Codes the voice program sends.
enum VoiceEvent : uint32_t {
  kVoiceStarted = 0x2001,
  kVoiceEnded = 0x2002,
  kVoiceJoined = 0x3000,
  kVoiceLeft = 0x3001,
  kVoiceCreated = 0x3002,
  kVoiceSpeakerVolume = 0x4001,
  kVoiceMicVolume = 0x4003,
};

// The command URLs (texts in UTF-8).
std::string CreateRoomUrl(const std::string& room_id_text);
std::string JoinRoomUrl(int32_t room, const std::string& room_id_text);
std::string LeaveRoomUrl(int32_t room);
std::string SetVolumeUrl(bool speaker, int32_t room, int32_t volume);

// The "rid" attribute of element "Arg" inside element "Msg" of a UTF-16LE XML payload; 0 when
// there is none. The reader loads nothing from outside and expands no entity.
int32_t ParseCreatedRoom(const std::string& utf16le_payload);

class VoiceLounge {
 public:
  // Whether a process of the voice program has a window (a channel connection); the launcher
  // answers it from its channel. Starting the tool is SpawnProcess unless a test replaces it.
  using WindowCheck = std::function<bool(int32_t pid)>;
  using ToolStarter = std::function<bool(const std::string& tool, const std::string& url)>;

  explicit VoiceLounge(WindowCheck window_exists, ToolStarter start_tool = nullptr);
  VoiceLounge(const VoiceLounge&) = delete;
  VoiceLounge& operator=(const VoiceLounge&) = delete;

  // Requests. True only when the command was handed to the tool.
  bool CreateRoom(const std::string& room_id_text);
  bool JoinRoom(int32_t room, const std::string& room_id_text);
  bool LeaveRoom();
  bool GetSpeakerVolume();
  bool GetMicVolume();
  bool SetSpeakerVolume(int32_t volume);
  bool SetMicVolume(int32_t volume);
  // False when the program has not announced itself, or its folder is unknown, or the tool could
  // not be started.
  bool RunCommand(const std::string& url);
  // True when the data file holds at least 4 bytes and the process they name has a window; keeps
  // that process (or none) as the window.
  bool CheckRunning();
  // A message of the voice program: code, status (the payload's first 32-bit number, -1 when it
  // is shorter) and the rest of the payload.
  void OnEvent(uint32_t code, int32_t status, const std::string& payload);

  bool available() const { return available_; }
  int32_t window() const { return window_; }
  bool window_known() const { return window_ != 0; }
  int32_t current_room() const { return current_room_; }
  int32_t pending_room() const { return pending_room_; }
  const std::string& room_id_text() const { return room_id_text_; }
  const std::string& main_path() const { return main_path_; }
  // Where the data file is looked for: $XDG_DATA_HOME (default ~/.local/share) + kVoiceDataFile.
  static std::string DataFilePath();

 private:
  bool StartTool(const std::string& tool, const std::string& url);

  const WindowCheck window_exists_;
  const ToolStarter start_tool_;
  bool available_ = false;
  int32_t window_ = 0;
  std::string main_path_;
  std::string room_id_text_;
  int32_t current_room_ = 0;
  int32_t pending_room_ = 0;
  std::vector<platform::Process> tools_;  // started tools, reaped once they end
};

}  // namespace voice
