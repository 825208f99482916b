// The launcher's built-in defaults, looked up by number each time they are needed. Ids that are
// not in the table read as empty.
#pragma once

#include <cstdint>
#include <string>

namespace launcher {

enum ConfigString : int {
  kStrPageUrl = 302,
  kStrUpdateText = 303,
  kStrGameExecutable = 304,
  kStrLanguage = 305,
  kStrWindowTitle = 306,
  kStrWindowWidth = 307,
  kStrWindowHeight = 308,
  kStrUpdateWidth = 309,
  kStrUpdateHeight = 310,
  kStrUpdateFontHeight = 311,
  kStrUpdateFontFace = 312,
  kStrUpdateBackground = 313,
  kStrUpdateBorder = 314,
  kStrUpdateTextColour = 315,
  kStrShapeUrl = 316,
  kStrRegionTag = 317,
  kStrWaitFontHeight = 318,
  kStrWaitFontFace = 319,
  kStrWaitBackground = 320,
  kStrWaitBorder = 321,
  kStrWaitTextColour = 322,
  kStrWaitWidth = 323,
  kStrWaitHeight = 324,
  kStrWaitLoading = 325,
  kStrWaitClosing = 326,
  kStrClosingSeconds = 327,
  kStrIdleRepeatMinutes = 328,
  kStrUseBgDownload = 329,
  kStrBgMaxSpeed = 330,
  kStrUserAgent = 331,
  kStrGameCode = 332,
  kStrErrorCaption = 400,
  kStrInvalidParam = 401,
  kStrCannotConnect = 500,
};

std::string LoadConfigString(int id);
// The decimal prefix rule applied to the string.
int32_t LoadConfigNumber(int id);
// A "0x"RRGGBB string as a Windows colour value (red in the low byte).
uint32_t LoadConfigColour(int id);

// host[:port] of the publisher's game-log service: ORNALAUNCH_GAMELOG_HOST when set, else the
// build setting.
std::string GameLogHost();

}  // namespace launcher
