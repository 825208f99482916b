#include "launcher_web/publisher/qm_manager.h"

#include "launcher_web/publisher/stream_cryptor.h"

namespace launcher {

QmcoEntryPoints LinkedQmcoEntryPoints() {
  // Taking the addresses of the two entry points that are never called keeps them imported, as
  // the SDK's import list expects.
  static volatile const void* imported[] = {reinterpret_cast<const void*>(&QMCO_SetPatchOption),
                                            reinterpret_cast<const void*>(&QMCO_SetVersionFileUrlW)};
  (void)imported;
  return QmcoEntryPoints{&QMCO_CallQMFunction, &QMCO_MemoryFree, &QMCO_SetLocaleAndRegion};
}

CQMManager::CQMManager() : reply_buffer_(kReplyCapacity), entry_points_(LinkedQmcoEntryPoints()) {}

CQMManager& CQMManager::Instance() {
  static CQMManager manager;  // thread-safe lazy creation
  return manager;
}

QmcoEntryPoints CQMManager::SetEntryPoints(const QmcoEntryPoints& entry_points) {
  platform::MutexLock lock(&mu_);
  QmcoEntryPoints previous = entry_points_;
  entry_points_ = entry_points;
  return previous;
}

QmcoEntryPoints CQMManager::EntryPoints() {
  platform::MutexLock lock(&mu_);
  return entry_points_;
}

int32_t CQMManager::Call(CQMFunc* f) {
  if (f == nullptr) return 0;
  platform::MutexLock lock(&mu_);
  StreamBuffer request;
  if (!request.Reserve(kRequestReserve)) return 0;
  f->direction = CQMFunc::kDirectionRequest;
  f->WriteObject(request);
  CStreamCryptor* cryptor = CryptorRegistry::Instance().Default();
  // A request that could not be built whole is never sent.
  if (cryptor == nullptr || !request.Valid() || !request.SealFrame(*cryptor)) return 0;

  uint8_t* reply = reply_buffer_.data();
  uint32_t reply_capacity = kReplyCapacity;
  int sent = entry_points_.call(f->Code(), request.Data(), cryptor->Identifier(), &reply, &reply_capacity);
  if (sent != 1) return 0;
  const bool sdk_owned = reply != reply_buffer_.data();
  // A reply in our own buffer can never be larger than the buffer, whatever the SDK says.
  size_t available = sdk_owned ? reply_capacity : std::min<size_t>(reply_capacity, kReplyCapacity);
  StreamBuffer in;
  if (reply != nullptr && in.LoadFrame(reply, available)) {
    f->direction = CQMFunc::kDirectionReply;
    f->ReadObject(in);
  }
  if (sdk_owned && reply != nullptr) entry_points_.memory_free(reply);
  if (f->Code() == CQMGetMyInfoFunc::kCode && f->result != 0) {
    CQMCOClientObject::Instance().SetMyInfo(static_cast<CQMGetMyInfoFunc*>(f)->info);
  }
  return f->result;
}

CQMCOClientObject& CQMCOClientObject::Instance() {
  static CQMCOClientObject object;
  return object;
}

void CQMCOClientObject::SetMyInfo(const QMMyUserInfo& info) {
  platform::MutexLock lock(&mu_);
  info_ = info;
}

QMMyUserInfo CQMCOClientObject::MyInfo() {
  platform::MutexLock lock(&mu_);
  return info_;
}

}  // namespace launcher
