/*
 * Each operation holds the queue's mutex for its whole body, so Front hands back a copy that stays
 * valid after a later Pop, and Added keeps counting pushes across Pops until Clear zeroes both.
 */
#include "launcher_web/patch/patch_queue.h"

namespace patch {

void PatchList::Push(const PatchItem& item) {
  platform::MutexLock lock(&mu_);
  items_.push_back(item);
  ++added_;
}

bool PatchList::Front(PatchItem* item) {
  platform::MutexLock lock(&mu_);
  if (items_.empty()) {
    *item = PatchItem();
    return false;
  }
  *item = items_.front();
  return true;
}

void PatchList::Pop() {
  platform::MutexLock lock(&mu_);
  if (!items_.empty()) items_.pop_front();
}

void PatchList::CancelFile(int32_t id) {
  platform::MutexLock lock(&mu_);
  for (PatchItem& item : items_) {
    // Items without a file are skipped; cancelled items stay queued.
    if (item.file != nullptr && item.file->id == id) item.cancelled = 1;
  }
}

size_t PatchList::Count() {
  platform::MutexLock lock(&mu_);
  return items_.size();
}

size_t PatchList::Added() {
  platform::MutexLock lock(&mu_);
  return added_;
}

void PatchList::Clear() {
  platform::MutexLock lock(&mu_);
  items_.clear();
  added_ = 0;
}

}  // namespace patch
