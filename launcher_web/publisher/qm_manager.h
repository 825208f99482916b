// CQMManager: the one door to the login SDK. It serialises every call, writes the request frame,
// scrambles it with the default scrambler and reads the reply frame back into the same function
// object. CQMCOClientObject caches the own-user information.
#pragma once

#include <cstdint>
#include <vector>

#include "launcher_web/publisher/qm_objects.h"
#include "launcher_web/publisher/qmco_api.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace launcher {

class CQMManager {
 public:
  static constexpr uint32_t kReplyCapacity = 1048576;
  static constexpr uint32_t kRequestReserve = 1024;

  // Created on first use (race-free), lives until process exit.
  static CQMManager& Instance();

  // Any thread; calls are serialised. Returns f's result as the reply sets it, or 0 when f is null,
  // the request could not be built or the SDK reported a transport failure. A reply that cannot
  // be read leaves f's preset reply values (20000 for an authentication result).
  int32_t Call(CQMFunc* f) EXCLUDES(mu_);

  // Replaces the entry points (tests); returns the previous ones.
  QmcoEntryPoints SetEntryPoints(const QmcoEntryPoints& entry_points) EXCLUDES(mu_);
  QmcoEntryPoints EntryPoints() EXCLUDES(mu_);

 private:
  CQMManager();

  platform::Mutex mu_;
  // guarded by mu_
  std::vector<uint8_t> reply_buffer_ GUARDED_BY(mu_);
  QmcoEntryPoints entry_points_ GUARDED_BY(mu_);
};

// The own-user information of the last successful CQMGetMyInfoFunc call.
class CQMCOClientObject {
 public:
  static CQMCOClientObject& Instance();

  void SetMyInfo(const QMMyUserInfo& info) EXCLUDES(mu_);
  QMMyUserInfo MyInfo() EXCLUDES(mu_);

 private:
  CQMCOClientObject() = default;
  platform::Mutex mu_;
  QMMyUserInfo info_ GUARDED_BY(mu_);
};

}  // namespace launcher
