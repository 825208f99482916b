// The per-process instance object that another process can wait on until the launcher has
// ended (the installer of a self-update waits on it before it replaces the executable). On Linux
// it is a lock file in the user's private runtime folder, named after the instance name and held
// with flock for as long as the process lives; the kernel lets go of it when the process ends,
// however it ends.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The lock file of an instance name, inside the folder of EnsureChannelFolder (empty when that
// folder cannot be made). Any name is safe: it is hashed, never used as a path.
std::string InstanceLockPath(const std::string& instance_name);

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();  // lets go of the lock (a process that just exits lets go of it as well)
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Creates and takes the lock of this name. False when the folder or file cannot be made or
  // another live process holds the name.
  bool Acquire(const std::string& instance_name);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Waits until no process holds the instance name: true once it is free (also when it never
// existed), false after timeout_ms (0xFFFFFFFF: no limit). Removes the lock file once it is free.
bool WaitForInstanceEnd(const std::string& instance_name, uint32_t timeout_ms);

}  // namespace platform
