// The launcher window's shape from string 316: either a URL of a 1-bit PNG, downloaded into
// memory, or "res://BUNDLE/TYPE/NAME", a resource of the executable's bundle. Window thread.
#pragma once

#include <string>

#include "platform/host.h"

namespace launcher {

// Builds the shape that `shape` (an image URL or a "res:" resource name) names and gives it to
// the window: the PngRgn rectangles, or none (a rectangular window) when the image is missing,
// cannot be fetched or is not of the required kind. An empty text leaves the window alone. Returns true when a shape was set.
bool ApplyWindowShape(const std::string& shape, platform::LauncherHost& host);

}  // namespace launcher
