// The plain functions: a null check, one call of the engine.
#include <memory>

#include "launcher_web/patch/patcher.h"

namespace patch {

// Both strings are required, and a null one gives null. The engine is held by a unique_ptr until
// Init succeeds, so an engine whose Init fails is freed here. On success the caller owns it and
// frees it with Patcher_Destroy.
Patcher* Patcher_Create(const std::string* base_url, const std::string* working_folder,
                        PatcherRetryCallback retry, void* user) {
  if (base_url == nullptr || working_folder == nullptr) return nullptr;
  auto engine = std::make_unique<Patcher>();
  if (!engine->Init(*base_url, *working_folder, retry, user)) return nullptr;
  return engine.release();
}

// Deleting a null pointer does nothing, so a null engine needs no check here.
void Patcher_Destroy(Patcher* engine) { delete engine; }

// Only the engine is checked here. key, held and installed_version go to CheckVersion unchecked,
// and its result, including the codes 2 to 6, is returned as is.
int Patcher_CheckVersion(Patcher* engine, const uint8_t* key, size_t key_length, IniDocument* held,
                         int32_t* installed_version) {
  if (engine == nullptr) return -2;
  return engine->CheckVersion(key, key_length, held, installed_version);
}

int Patcher_Update(Patcher* engine, const int32_t* highest_version) {
  // highest_version may be null; it is passed on unchecked.
  return engine == nullptr ? -2 : engine->Update(highest_version);
}

int Patcher_Abort(Patcher* engine) {
  // Gives 0 once the engine's Abort has been called, whatever was running; Patcher_ResetAbort
  // below has the same shape.
  if (engine == nullptr) return -2;
  engine->Abort();
  return 0;
}

int Patcher_ResetAbort(Patcher* engine) {
  if (engine == nullptr) return -2;
  engine->ResetAbort();
  return 0;
}

// A null engine reads as not aborted, since the && stops before the call.
bool Patcher_IsAborted(Patcher* engine) { return engine != nullptr && engine->IsAborted(); }

int Patcher_GetProgress(Patcher* engine, PatcherProgress* progress) {
  if (engine == nullptr || progress == nullptr) return -2;
  engine->GetProgress(progress);
  return 0;
}

int Patcher_GetStatus(Patcher* engine, PatcherStatus* status) {
  if (engine == nullptr || status == nullptr) return -2;
  engine->GetStatus(status);
  return 0;
}

int Patcher_GetLocalVersion(Patcher* engine, int32_t* version) {
  if (engine == nullptr || version == nullptr) return -2;
  return engine->GetLocalVersion(version);
}

int Patcher_GetServerVersion(Patcher* engine, int32_t* version) {
  if (engine == nullptr || version == nullptr) return -2;
  return engine->GetServerVersion(version);
}

int Patcher_GetSetting(Patcher* engine, const std::string* key, int32_t* value,
                       const int32_t* default_value) {
  // default_value is optional and left unchecked; the other three pointers are required.
  if (engine == nullptr || key == nullptr || value == nullptr) return -2;
  return engine->GetSetting(*key, value, default_value);
}

int Patcher_SetSetting(Patcher* engine, const std::string* key, int32_t value) {
  if (engine == nullptr || key == nullptr) return -2;
  return engine->SetSetting(*key, value);
}

int Patcher_GetDescriptor(Patcher* engine, IniDocument** document) {
  // The output pointer itself is not checked here; GetDescriptor receives it as passed.
  if (engine == nullptr) return -2;
  return engine->GetDescriptor(document);
}

int Patcher_GetDownloadValue(Patcher* engine, const std::string* key, int32_t* value,
                             int32_t default_value) {
  // Unlike Patcher_GetSetting, the default here is a plain value, so every call has one.
  if (engine == nullptr || key == nullptr || value == nullptr) return -2;
  return engine->GetDownloadValue(*key, value, default_value);
}

// These three passes and the background download take only the engine and return its result
// unchanged, -2 only for a null engine.
int Patcher_CheckFiles(Patcher* engine) { return engine == nullptr ? -2 : engine->CheckFiles(); }
int Patcher_VerifyInstalled(Patcher* engine) { return engine == nullptr ? -2 : engine->VerifyInstalled(); }
int Patcher_VerifyProtected(Patcher* engine) { return engine == nullptr ? -2 : engine->VerifyProtected(); }
int Patcher_BackgroundDownload(Patcher* engine, uint32_t speed_limit) {
  return engine == nullptr ? -2 : engine->BackgroundDownload(speed_limit);
}

}  // namespace patch
