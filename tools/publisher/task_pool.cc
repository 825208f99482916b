/*
 * Runs tasks on a fixed set of threads, each task taken under one mutex from a map ordered by
 * highest cost first, and lets the caller wait on each task by its number. OrderedRun feeds a list
 * of tasks into the pool through a sliding window and collects them in the order they were added.
 */
#include "tools/publisher/task_pool.h"

#include <utility>

namespace publish {

namespace {
thread_local int current_worker = -1;
}  // namespace

int TaskPool::CurrentWorker() { return current_worker; }

int TaskPool::DefaultWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

TaskPool::TaskPool(int workers) {
  if (workers < 1) workers = DefaultWorkers();
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { WorkerLoop(i); });
}

TaskPool::~TaskPool() {
  {
    platform::MutexLock lock(&mu_);
    quit_ = true;
    queue_.clear();
  }
  work_cv_.SignalAll();
  for (std::thread& t : threads_) t.join();
}

void TaskPool::WorkerLoop(int index) {
  current_worker = index;
  mu_.Lock();
  while (true) {
    while (queue_.empty() && !quit_) work_cv_.Wait(&mu_);
    // Reached only when quit_ is set and the queue is empty; the destructor clears the queue
    // first, so workers exit without starting queued tasks.
    if (queue_.empty()) break;
    auto first = queue_.begin();
    size_t number = first->first.number;
    std::function<void()> task = std::move(first->second);
    queue_.erase(first);
    mu_.Unlock();
    task();
    mu_.Lock();
    // Set only after the task returns, so Wait never returns while its task is still running.
    done_[number] = true;
    done_cv_.SignalAll();
  }
  mu_.Unlock();
}

size_t TaskPool::Submit(std::function<void()> task, uint64_t cost) {
  size_t number;
  {
    platform::MutexLock lock(&mu_);
    // A task's number is its index in done_, which only grows, so every number handed out stays
    // valid for Wait.
    number = done_.size();
    done_.push_back(false);
    queue_.emplace(Queued{cost, number}, std::move(task));
  }
  work_cv_.Signal();
  return number;
}

void TaskPool::Wait(size_t number) {
  platform::MutexLock lock(&mu_);
  while (number < done_.size() && !done_[number]) done_cv_.Wait(&mu_);
}

void TaskPool::DropQueued() {
  platform::MutexLock lock(&mu_);
  for (const auto& queued : queue_) done_[queued.first.number] = true;
  queue_.clear();
  done_cv_.SignalAll();
}

bool OrderedRun::Next() {
  if (collected_ >= pending_.size()) return false;
  // Example: with window 2 and nothing collected, tasks 0 and 1 are submitted; collecting task 0
  // lets task 2 be submitted.
  while (numbers_.size() < pending_.size() && numbers_.size() - collected_ < window_) {
    Pending& next = pending_[numbers_.size()];
    numbers_.push_back(pool_->Submit(std::move(next.task), next.cost));
  }
  pool_->Wait(numbers_[collected_]);
  ++collected_;
  return true;
}

void OrderedRun::Stop() {
  // Forgets the tasks never submitted, so later Next calls only wait on ones already submitted.
  pending_.resize(numbers_.size());
  pool_->DropQueued();
  for (size_t number : numbers_) pool_->Wait(number);
}

}  // namespace publish
