// A sliding-window download speed meter: the most recent 10 seconds of received blocks, and at
// least the newest one. Speeds are bytes per millisecond (= kilobytes per second). Not locked:
// the owning downloader guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace transfer {

class DownloadSpeed {
 public:
  virtual ~DownloadSpeed() = default;

  // Adds one block; returns the new speed.
  uint32_t AddSample(uint32_t bytes, uint32_t ms);
  void Reset();

 private:
  std::deque<std::pair<uint32_t, uint32_t>> samples_;
  uint32_t sum_bytes_ = 0;
  uint32_t sum_ms_ = 0;
};

}  // namespace transfer
