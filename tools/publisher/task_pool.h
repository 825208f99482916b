// A fixed set of worker threads for the publishing tool's heavy steps (hashing, LZMA compression,
// delta encoding). Tasks are numbered in the order they are submitted and the caller collects
// them in that order, so that everything that depends on their results (catalogue rows, progress
// lines, the first error reported) happens in one order whatever the number of workers: the output
// is the same byte for byte with one worker or with many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <functional>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace publish {

class TaskPool {
 public:
  // workers < 1: one per processor core.
  explicit TaskPool(int workers);
  // Queued tasks that have not started are dropped; running ones are waited for.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }
  // The number of workers a count < 1 stands for.
  static int DefaultWorkers();
  // On a worker: its index, 0 .. workers() - 1, so that a task can use state kept for each worker
  // (one at a time uses it); -1 on any other thread.
  static int CurrentWorker();

  // Queues a task (caller's thread only); returns its number: 0, 1, 2, ... The task runs on a
  // worker and must not throw. Queued tasks start by decreasing cost (an estimate of their
  // length in any unit), equal costs in submission order: given the long tasks first, the
  // workers end together instead of one of them finishing a long task alone.
  size_t Submit(std::function<void()> task, uint64_t cost = 0);
  // Blocks until task `number` has run (caller's thread only).
  void Wait(size_t number);
  // Drops the tasks that have not started yet; they count as run.
  void DropQueued();

 private:
  void WorkerLoop(int index);

  std::vector<std::thread> threads_;
  platform::Mutex mu_;
  platform::CondVar work_cv_;  // a task was queued, or the pool is ending
  platform::CondVar done_cv_;  // a task has run
  // guarded by mu_
  struct Queued {
    uint64_t cost;
    size_t number;
    bool operator<(const Queued& o) const { return cost != o.cost ? cost > o.cost : number < o.number; }
  };
  std::map<Queued, std::function<void()>> queue_ GUARDED_BY(mu_);  // the next to start first
  std::vector<bool> done_ GUARDED_BY(mu_);  // by task number
  bool quit_ GUARDED_BY(mu_) = false;
};

// Submits a run of tasks so that at most `window` of them are submitted and not yet collected:
// the disk space and memory their results hold stay bounded, however long the run.
class OrderedRun {
 public:
  // No bound: every task is submitted at the first Next().
  static constexpr size_t kWholeRun = SIZE_MAX;

  OrderedRun(TaskPool* pool, size_t window) : pool_(pool), window_(window < 1 ? 1 : window) {}
  // tasks[i] is submitted once task i - window has been collected; cost: see TaskPool::Submit
  // (it orders the tasks submitted and not yet started, so a window as long as the run lets the
  // longest tasks of the whole run start first).
  void Add(std::function<void()> task, uint64_t cost = 0) { pending_.push_back({std::move(task), cost}); }
  // Waits for the next task in order (submitting further ones as the window allows); false when
  // every task has been collected.
  bool Next();
  // Stops submitting (after a failure); tasks already queued are dropped.
  void Stop();

 private:
  TaskPool* pool_;
  size_t window_;
  struct Pending {
    std::function<void()> task;
    uint64_t cost;
  };
  std::vector<Pending> pending_;
  std::vector<size_t> numbers_;  // pool numbers of the submitted tasks
  size_t collected_ = 0;
};

}  // namespace publish
