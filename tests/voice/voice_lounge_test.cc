/*
 * Checks the voice-lounge command URLs, the room number read from a UTF-16LE XML payload, and the
 * states of a VoiceLounge object. The fixture points the data and registry folders at a temporary
 * directory. It writes a registry export that holds the main path, and a data file whose first
 * four bytes are a process id. Each VoiceLounge gets a fake window probe over windows_ and a fake
 * launcher that records "tool url" lines in started_. Requests made before Announce fail, except
 * that a join is kept as the pending room.
 */
#include "launcher_web/voice/voice_lounge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "platform/text.h"
#include "support/temp_dir.h"

namespace voice {
namespace {

std::string W(const std::string& utf8) { return platform::Utf8ToUtf16LeBytes(utf8); }

// The expected texts show the layout: scheme, room number (empty for create), a command, then
// "id=" and a value only when one is given. SetVolumeUrl puts the volume where the id goes and
// picks speaker or mic from its first argument.
TEST(VoiceUrlTest, CommandTexts) {
  struct Case {
    const char* name;
    std::string url, expected;
  };
  const Case kCases[] = {
      {"create with id", CreateRoomUrl("guild-7"), "voicelounge:?room.create?id=guild-7"},
      {"create without id", CreateRoomUrl(""), "voicelounge:?room.create?"},
      {"join with id", JoinRoomUrl(42, "abc"), "voicelounge:42?room.join?id=abc"},
      {"join without id", JoinRoomUrl(42, ""), "voicelounge:42?room.join?"},
      {"leave", LeaveRoomUrl(-3), "voicelounge:-3?room.leave?"},
      {"speaker", SetVolumeUrl(true, 5, 80), "voicelounge:5?speaker.setvol?id=80"},
      {"mic", SetVolumeUrl(false, 5, 10), "voicelounge:5?mic.setvol?id=10"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.url, c.expected) << c.name;
}

TEST(VoiceUrlTest, CreatedRoomFromTheXmlPayload) {
  struct Case {
    const char* name;
    std::string xml;
    int32_t room;
  };
  // A room is read only from a rid on an Arg nested inside a Msg, at any depth; any other shape,
  // plain text, or a rid given through a declared entity yields 0.
  const Case kCases[] = {
      {"rid", "<Msg><Arg rid=\"77\"/></Msg>", 77},
      {"nested deeper", "<Root><Msg><x/><Arg a='1' rid='12'></Arg></Msg></Root>", 12},
      {"no rid", "<Msg><Arg id=\"77\"/></Msg>", 0},
      {"Arg outside Msg", "<Root><Msg/><Arg rid=\"5\"/></Root>", 0},
      {"not xml", "rid=5", 0},
      {"document type", "<!DOCTYPE Msg [<!ENTITY e \"9\">]><Msg><Arg rid=\"&e;\"/></Msg>", 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseCreatedRoom(W(c.xml)), c.room) << c.name;
    // Two zero bytes (one UTF-16 NUL) followed by unfinished markup show that parsing stops at the
    // terminator.
    EXPECT_EQ(ParseCreatedRoom(W(c.xml) + std::string(2, '\0') + W("<junk")), c.room) << c.name << " terminated";
  }
}

class VoiceLoungeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    setenv("ORNALAUNCH_REGISTRY_DIR", (dir_ / "reg").c_str(), 1);
    SetMainPath("/opt/voice lounge");
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("ORNALAUNCH_REGISTRY_DIR");
  }
  void SetMainPath(const std::string& path) {
    std::string text = "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_CURRENT_USER\\Software\\Ostrel Corporation\\Voice Lounge\\User Pref]\n";
    // With an empty path the key is written with no "Main Path" value, the case the last test
    // uses.
    if (!path.empty()) text += "\"Main Path\"=\"" + path + "\"\n";
    dir_.Write("reg/user.reg", text);
  }
  void WriteDataFile(int32_t pid) {
    std::string bytes(4, '\0');
    // Little-endian: 4242 is 0x1092, so the bytes are 0x92, 0x10, 0, 0; the text after them shows
    // that extra data is accepted.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((pid >> (8 * i)) & 0xFF);
    dir_.Write("VoiceLounge/Maininfo.dat", bytes + "more of the program's own data");
  }
  // The voice program announces itself.
  void Announce(VoiceLounge& v) {
    WriteDataFile(4242);
    v.OnEvent(kVoiceStarted, 1, "");
  }
  VoiceLounge Make() {
    // A process counts as having a window when its id is in windows_; each launch is recorded, and
    // its success is whatever tool_ok_ holds at that moment.
    return VoiceLounge([this](int32_t pid) { return windows_.count(pid) != 0; },
                       [this](const std::string& tool, const std::string& url) {
                         started_.push_back(tool + " " + url);
                         return tool_ok_;
                       });
  }

  testing_support::TempDir dir_;
  std::set<int32_t> windows_{4242};
  std::vector<std::string> started_;
  bool tool_ok_ = true;
};

TEST_F(VoiceLoungeTest, NothingRunsBeforeTheProgramAnnouncesItself) {
  VoiceLounge v = Make();
  EXPECT_FALSE(v.CreateRoom("x"));
  EXPECT_FALSE(v.GetMicVolume());
  v.OnEvent(kVoiceStarted, 0, "");  // status other than 1: ignored
  EXPECT_FALSE(v.available());
  WriteDataFile(999);  // a process without a window
  v.OnEvent(kVoiceStarted, 1, "");
  EXPECT_FALSE(v.available());
  dir_.Write("VoiceLounge/Maininfo.dat", "abc");  // shorter than 4 bytes
  EXPECT_FALSE(v.CheckRunning());
  Announce(v);
  EXPECT_TRUE(v.available());
  EXPECT_EQ(v.window(), 4242);
  EXPECT_TRUE(started_.empty());
}

TEST_F(VoiceLoungeTest, RoomLifecycle) {
  VoiceLounge v = Make();
  Announce(v);
  EXPECT_FALSE(v.SetSpeakerVolume(3)) << "no room: refused";
  EXPECT_FALSE(v.LeaveRoom());
  ASSERT_TRUE(v.CreateRoom(""));
  // The tool is VlCmdLine.exe in the main path, joined to the URL by one space, with the space in
  // the folder left unquoted.
  EXPECT_EQ(started_.back(), "/opt/voice lounge/VlCmdLine.exe voicelounge:?room.create?");
  v.OnEvent(kVoiceCreated, 1, W("<Msg><Arg rid=\"31\"/></Msg>"));
  EXPECT_EQ(v.current_room(), 31);
  EXPECT_EQ(v.pending_room(), 31);
  EXPECT_FALSE(v.CreateRoom("again")) << "already in a room";
  EXPECT_FALSE(v.JoinRoom(5, ""));
  ASSERT_TRUE(v.SetMicVolume(60));
  EXPECT_EQ(started_.back(), "/opt/voice lounge/VlCmdLine.exe voicelounge:31?mic.setvol?id=60");
  ASSERT_TRUE(v.LeaveRoom());
  EXPECT_EQ(started_.back(), "/opt/voice lounge/VlCmdLine.exe voicelounge:31?room.leave?");
  v.OnEvent(kVoiceLeft, 1, "");
  EXPECT_EQ(v.current_room(), 0);

  // A join sets the current room only when the joined event with status 1 arrives.
  ASSERT_TRUE(v.JoinRoom(8, "party"));
  v.OnEvent(kVoiceJoined, 1, "");
  EXPECT_EQ(v.current_room(), 8);
  // The ended event makes the object unavailable and clears the room, so requests fail until the
  // program is announced again.
  v.OnEvent(kVoiceEnded, 1, "");
  EXPECT_FALSE(v.available());
  EXPECT_EQ(v.current_room(), 0);
  EXPECT_FALSE(v.GetSpeakerVolume());

  // A created message without "rid" leaves no room recorded; a refused join clears both.
  Announce(v);
  ASSERT_TRUE(v.CreateRoom("x"));
  v.OnEvent(kVoiceCreated, 1, W("<Msg><Arg/></Msg>"));
  EXPECT_EQ(v.current_room(), 0);
  ASSERT_TRUE(v.JoinRoom(9, "x"));
  v.OnEvent(kVoiceJoined, 0, "");
  EXPECT_EQ(v.pending_room(), 0);
  EXPECT_EQ(v.current_room(), 0);
}

TEST_F(VoiceLoungeTest, AJoinAskedBeforeTheProgramStartedIsSentAgain) {
  VoiceLounge v = Make();
  EXPECT_FALSE(v.JoinRoom(12, "raid"));  // not available yet, but remembered as pending
  EXPECT_EQ(v.pending_room(), 12);
  Announce(v);
  // The remembered join is launched exactly once, as soon as the program is announced.
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], "/opt/voice lounge/VlCmdLine.exe voicelounge:12?room.join?id=raid");
}

TEST_F(VoiceLoungeTest, WithoutMainPathEveryRequestFails) {
  SetMainPath("");
  VoiceLounge v = Make();
  Announce(v);
  EXPECT_FALSE(v.CreateRoom(""));
  EXPECT_FALSE(v.GetSpeakerVolume());
  EXPECT_TRUE(started_.empty());
  // Once read, the folder is kept.
  SetMainPath("/first");
  EXPECT_TRUE(v.GetMicVolume());
  SetMainPath("/second");
  EXPECT_TRUE(v.GetMicVolume());
  // A getvol request has no trailing "?" after its command, unlike the setvol form.
  EXPECT_EQ(started_.back(), "/first/VlCmdLine.exe voicelounge:?mic.getvol");
  tool_ok_ = false;
  EXPECT_FALSE(v.GetMicVolume());
}

}  // namespace
}  // namespace voice
