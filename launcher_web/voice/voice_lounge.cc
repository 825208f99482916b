/*
 * Turns room and volume requests into command URLs for the voice program's tool, and keeps track
 * of that program's state from its event messages. Commands are refused until a start event with
 * status 1 finds a live process id in the data file. Joining records a pending room, which a join
 * answer confirms and a later start event replays. Creating takes its room from the XML payload of
 * the created answer.
 */
#include "launcher_web/voice/voice_lounge.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cstdlib>
#include <memory>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace voice {
namespace {

void NoErrorOutput(void*, xmlErrorPtr) {}

}  // namespace

std::string CreateRoomUrl(const std::string& room_id_text) {
  return room_id_text.empty() ? "voicelounge:?room.create?" : "voicelounge:?room.create?id=" + room_id_text;
}

std::string JoinRoomUrl(int32_t room, const std::string& room_id_text) {
  std::string url = "voicelounge:" + std::to_string(room) + "?room.join?";
  return room_id_text.empty() ? url : url + "id=" + room_id_text;
}

std::string LeaveRoomUrl(int32_t room) { return "voicelounge:" + std::to_string(room) + "?room.leave?"; }

std::string SetVolumeUrl(bool speaker, int32_t room, int32_t volume) {
  return "voicelounge:" + std::to_string(room) + (speaker ? "?speaker.setvol?id=" : "?mic.setvol?id=") +
         std::to_string(volume);
}

int32_t ParseCreatedRoom(const std::string& payload) {
  std::u16string wide = platform::Utf16FromLeBytes(payload);
  // The text ends at its first terminator, as a copied and terminated string would.
  wide = wide.substr(0, wide.find(u'\0'));
  std::string xml = platform::Utf16ToUtf8(wide);
  xmlInitParser();
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", options),
      &xmlFreeTextReader);
  if (!reader) return 0;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &NoErrorOutput, nullptr);
  int32_t room = 0;
  bool in_msg = false;
  int msg_depth = -1;
  while (xmlTextReaderRead(reader.get()) == 1) {
    int type = xmlTextReaderNodeType(reader.get());
    // Any document type declaration rejects the whole payload, so no entity it declares is ever
    // expanded.
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) return 0;
    // A Msg ends at the end tag at its own depth, so children closing inside it keep it open.
    if (type == XML_READER_TYPE_END_ELEMENT && in_msg && xmlTextReaderDepth(reader.get()) == msg_depth) {
      in_msg = false;
    }
    if (type != XML_READER_TYPE_ELEMENT) continue;
    std::string name = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
    if (name == "Msg" && !in_msg) {
      // An empty <Msg/> gets no end tag from the reader, so it never opens the Msg scope. Only the
      // first open Msg counts until it closes.
      in_msg = xmlTextReaderIsEmptyElement(reader.get()) != 1;
      msg_depth = xmlTextReaderDepth(reader.get());
    } else if (name == "Arg" && in_msg) {
      xmlChar* rid = xmlTextReaderGetAttribute(reader.get(), BAD_CAST "rid");
      if (rid != nullptr) {
        // The first rid found wins, and its leading decimal digits give the room.
        room = platform::ParseDecimalPrefix(reinterpret_cast<const char*>(rid));
        xmlFree(rid);
        return room;
      }
    }
  }
  return room;
}

VoiceLounge::VoiceLounge(WindowCheck window_exists, ToolStarter start_tool)
    : window_exists_(std::move(window_exists)), start_tool_(std::move(start_tool)) {}

std::string VoiceLounge::DataFilePath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (data != nullptr && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = platform::JoinPath(home != nullptr ? home : "", ".local/share");
  }
  return platform::JoinPath(base, kVoiceDataFile);
}

bool VoiceLounge::CreateRoom(const std::string& room_id_text) {
  // This is refused while in a room. The pending room is cleared because the created answer, not
  // this call, supplies the room number.
  if (current_room_ != 0) return false;
  room_id_text_ = room_id_text;
  pending_room_ = 0;
  return RunCommand(CreateRoomUrl(room_id_text_));
}

bool VoiceLounge::JoinRoom(int32_t room, const std::string& room_id_text) {
  if (current_room_ != 0) return false;
  room_id_text_ = room_id_text;
  // The room is remembered so that a join answer with status 1 can make it current and a start
  // event can replay the join.
  pending_room_ = room;
  return RunCommand(JoinRoomUrl(room, room_id_text_));
}

bool VoiceLounge::LeaveRoom() {
  if (current_room_ == 0) return false;
  // Clearing the pending room keeps a later start event from rejoining.
  pending_room_ = 0;
  return RunCommand(LeaveRoomUrl(current_room_));
}

bool VoiceLounge::GetSpeakerVolume() { return RunCommand("voicelounge:?speaker.getvol"); }

bool VoiceLounge::GetMicVolume() { return RunCommand("voicelounge:?mic.getvol"); }

bool VoiceLounge::SetSpeakerVolume(int32_t volume) {
  if (current_room_ == 0) return false;
  return RunCommand(SetVolumeUrl(true, current_room_, volume));
}

bool VoiceLounge::SetMicVolume(int32_t volume) {
  if (current_room_ == 0) return false;
  return RunCommand(SetVolumeUrl(false, current_room_, volume));
}

bool VoiceLounge::RunCommand(const std::string& url) {
  if (!available_) return false;
  // The folder is read from the registry once; after a successful read it is never looked up
  // again.
  if (main_path_.empty()) {
    std::string path;
    if (!platform::ReadRegistryString(platform::RegistryRoot::kCurrentUser, kVoiceRegistryKey,
                                      kVoiceRegistryValue, &path) ||
        path.empty()) {
      return false;
    }
    main_path_ = path;
  }
  return StartTool(platform::JoinPath(main_path_, kVoiceTool), url);
}

bool VoiceLounge::StartTool(const std::string& tool, const std::string& url) {
  if (start_tool_) return start_tool_(tool, url);
  // Tools that have ended are reaped here, so none is left behind as a zombie.
  std::erase_if(tools_, [](platform::Process& p) { return !p.IsRunning(); });
  platform::Process process;
  // The URL is the tool's single argument; no shell ever sees it.
  if (platform::SpawnProcess({tool, url}, -1, &process) != 0) return false;
  tools_.push_back(std::move(process));
  return true;
}

bool VoiceLounge::CheckRunning() {
  // Cleared first, so any failure leaves no window known.
  window_ = 0;
  platform::File file = platform::File::Open(DataFilePath(), platform::File::Mode::kRead);
  uint8_t head[4];
  if (!file.IsOpen() || file.ReadAt(head, 4, 0) != 4) return false;
  // The bytes are little-endian. The top byte is widened to unsigned before its shift, so a high
  // bit cannot overflow int. For example, 39 30 00 00 gives 12345, and a set top bit makes pid
  // negative, which is rejected below.
  int32_t pid = static_cast<int32_t>(head[0] | head[1] << 8 | head[2] << 16 |
                                     static_cast<uint32_t>(head[3]) << 24);
  if (pid <= 0 || !window_exists_(pid)) return false;
  window_ = pid;
  return true;
}

void VoiceLounge::OnEvent(uint32_t code, int32_t status, const std::string& payload) {
  switch (code) {
    case kVoiceStarted:
      if (status != 1) return;
      // available_ must be set before the replayed join, because JoinRoom only runs the tool when
      // the program is available.
      available_ = CheckRunning();
      if (pending_room_ != 0) JoinRoom(pending_room_, room_id_text_);
      return;
    case kVoiceEnded:
      // pending_room_ survives, so the next start event rejoins that room.
      available_ = false;
      window_ = 0;
      current_room_ = 0;
      return;
    case kVoiceJoined:
      if (status == 1) {
        current_room_ = pending_room_;
      } else {
        // A failed join forgets both rooms, so nothing is replayed.
        pending_room_ = current_room_ = 0;
      }
      return;
    case kVoiceLeft:
      current_room_ = 0;
      return;
    case kVoiceCreated:
      // An answer without a rid yields 0, which leaves no room.
      pending_room_ = current_room_ = status == 1 ? ParseCreatedRoom(payload) : 0;
      return;
    default:
      return;  // volume answers and anything else change nothing
  }
}

}  // namespace voice
