// The work queues of a patch run: what to fetch and what to apply, in planning order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "launcher_web/patch/db.h"
#include "platform/sync.h"

namespace patch {

// The unit that travels through the download and apply queues.
struct PatchItem {
  const FileEntry* file = nullptr;  // owned by the run's file list, which outlives the queues
  int32_t source_version = -1;      // -1: full file; for a deletion the installed version
  int32_t target_version = 0;
  int32_t package_size = 0;         // -1: a deletion, nothing to download
  int32_t target_size = 0;
  std::string target_hash;
  int32_t cancelled = 0;

  bool is_deletion() const { return package_size == -1; }
  bool is_full() const { return source_version == -1; }
};

// A queue shared by the planning thread, the download thread and the progress readers. Any
// thread; each call takes the queue's own lock, which comes after the engine's status lock when
// both are held (see Patcher).
class PatchList {
 public:
  PatchList() = default;
  PatchList(const PatchList&) = delete;
  PatchList& operator=(const PatchList&) = delete;

  void Push(const PatchItem& item);
  // A copy of the front item; false (and an empty item) when the queue is empty.
  bool Front(PatchItem* item);
  void Pop();
  // Marks every queued item of the file as cancelled.
  void CancelFile(int32_t id);
  size_t Count();
  // Items pushed since the last Clear.
  size_t Added();
  void Clear();

 private:
  platform::Mutex mu_;
  // guarded by mu_
  std::deque<PatchItem> items_ GUARDED_BY(mu_);
  size_t added_ GUARDED_BY(mu_) = 0;
};

}  // namespace patch
