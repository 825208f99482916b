#include "launcher_web/window_shape.h"

#include <strings.h>

#include <vector>

#include "launcher_web/png_rgn.h"
#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/file_downloader.h"

namespace launcher {
namespace {

// Every "/" splits, empty pieces included ("res://a/b/c" has five pieces).
std::vector<std::string> SplitKeepingEmpty(const std::string& text) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == '/') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

}  // namespace

bool ApplyWindowShape(const std::string& shape, platform::LauncherHost& host) {
  if (shape.empty()) return false;
  std::vector<std::string> pieces = SplitKeepingEmpty(shape);
  std::string bytes;
  if (pieces.size() == 5 && strcasecmp(pieces[0].c_str(), "res:") == 0) {
    if (!host.LoadResource(pieces[2], pieces[3], pieces[4], &bytes)) return false;
  } else {
    transfer::MemoryFile sink;
    if (transfer::DownloadToSink(shape, &sink) != 0) return false;
    const uint8_t* data = sink.GetData();
    if (data != nullptr) bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(sink.GetWrittenSize()));
  }
  PngRgn region(bytes.data(), bytes.size());
  // No region (or one of nothing, which would hide the whole window) keeps the window rectangular.
  bool shaped = region.HasRegion() && !region.rects().empty();
  host.SetShape(shaped ? region.rects() : std::vector<platform::ShapeRect>());
  return shaped;
}

}  // namespace launcher
