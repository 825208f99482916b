// The game channel's frame decoder: packets come from any program of the user.
// The first byte of the input picks how the rest is cut into packets.
#include <cstddef>
#include <cstdint>

#include "platform/channel_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % 64 + 1;
  platform::ChannelDecoder decoder;
  platform::ChannelMessage message;
  for (size_t at = 1; at < size; at += cut) {
    size_t length = size - at < cut ? size - at : cut;
    if (decoder.Feed(data + at, length, &message) == platform::ChannelDecoder::Result::kBroken) {
      decoder = platform::ChannelDecoder();
    }
  }
  return 0;
}
