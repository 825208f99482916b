// The publishing side's delta encoder: writes a standard VCDIFF (RFC 3284) delta that turns an
// old file into a new one, finding matches against the old file and against the new file
// written so far with a rolling hash. Never used by the launcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace publish {

struct VcdiffEncoderOptions {
  // Adds an Adler-32 checksum to every window (header version 'S', as open-vcdiff writes it).
  bool checksum = false;
  // Bytes of new file per window.
  size_t window_size = 8u << 20;
};

// Appends the delta to *delta. old_file may be empty (everything is then added).
void EncodeVcdiff(std::string_view old_file, std::string_view new_file,
                  const VcdiffEncoderOptions& options, std::string* delta);

}  // namespace publish
