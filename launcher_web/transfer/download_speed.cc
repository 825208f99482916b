/*
 * Keeps running sums of the queued blocks' bytes and milliseconds, so each sample costs constant
 * time, and drops the oldest blocks until at most 10 s or a single block remain.
 */
#include "launcher_web/transfer/download_speed.h"

namespace transfer {

uint32_t DownloadSpeed::AddSample(uint32_t bytes, uint32_t ms) {
  samples_.emplace_back(bytes, ms);
  sum_bytes_ += bytes;
  sum_ms_ += ms;
  while (sum_ms_ > 10000 && samples_.size() > 1) {
    sum_bytes_ -= samples_.front().first;
    sum_ms_ -= samples_.front().second;
    samples_.pop_front();
  }
  // Integer bytes per millisecond: 50000 bytes over 2000 ms gives 25; a window of zero
  // milliseconds gives 0.
  return sum_ms_ == 0 ? 0 : sum_bytes_ / sum_ms_;
}

void DownloadSpeed::Reset() {
  samples_.clear();
  sum_bytes_ = 0;
  sum_ms_ = 0;
}

}  // namespace transfer
