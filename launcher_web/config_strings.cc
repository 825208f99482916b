#include "launcher_web/config_strings.h"

#include <cstdlib>

#include "config_build.h"
#include "platform/text.h"

namespace launcher {
namespace {

std::string BuiltInString(int id) {
  switch (id) {
    case kStrPageUrl: return ORNA_CONFIG_PAGE_URL;
    case kStrUpdateText: return "updating launcher";
    case kStrGameExecutable: return "Binaries\\ORNA.exe";
    case kStrLanguage: return "KOR";
    case kStrWindowTitle: return "ORNA Launcher";
    case kStrWindowWidth: return "800";
    case kStrWindowHeight: return "600";
    case kStrUpdateWidth: return "150";
    case kStrUpdateHeight: return "600";
    case kStrUpdateFontHeight: return "12";
    case kStrUpdateFontFace: return "tahoma";
    case kStrUpdateBackground: return "0xFFFFFF";
    case kStrUpdateBorder: return "0x000000";
    case kStrUpdateTextColour: return "0x000000";
    case kStrShapeUrl: return ORNA_CONFIG_SHAPE_URL;
    case kStrRegionTag: return "OrnaKR";
    case kStrWaitFontHeight: return "12";
    case kStrWaitFontFace: return "tahoma";
    case kStrWaitBackground: return "0xFFFFFF";
    case kStrWaitBorder: return "0x000000";
    case kStrWaitTextColour: return "0x000000";
    case kStrWaitWidth: return "150";
    case kStrWaitHeight: return "30";
    case kStrWaitLoading: return "Loading...";
    case kStrWaitClosing: return "Closing...";
    case kStrClosingSeconds: return "2";
    case kStrIdleRepeatMinutes: return "0";
    case kStrUseBgDownload: return "0";
    case kStrBgMaxSpeed: return "20";
    case kStrUserAgent: return ORNA_CONFIG_USER_AGENT;
    case kStrGameCode: return ORNA_CONFIG_GAME_CODE;
    case kStrErrorCaption: return "error";
    case kStrInvalidParam: return "invalid launcher param";
    case kStrCannotConnect: return "Cannot connect to server.";
    default: return std::string();
  }
}

}  // namespace

// The string table is compiled in; ORNALAUNCH_STRING_<id> replaces one entry without a rebuild,
// the way a string resource of the executable could be replaced (the local demo and the desktop
// tests point the page and the shape at a server on a free port this way).
std::string LoadConfigString(int id) {
  std::string name = "ORNALAUNCH_STRING_" + std::to_string(id);
  if (const char* value = std::getenv(name.c_str())) return value;
  return BuiltInString(id);
}

int32_t LoadConfigNumber(int id) { return platform::ParseDecimalPrefix(LoadConfigString(id)); }

uint32_t LoadConfigColour(int id) { return platform::ParseColour(LoadConfigString(id)); }

std::string GameLogHost() {
  const char* host = std::getenv("ORNALAUNCH_GAMELOG_HOST");
  return host != nullptr && *host != '\0' ? std::string(host) : std::string(ORNA_CONFIG_GAMELOG_HOST);
}

}  // namespace launcher
