// The patch engine's plain-function interface. Every function takes the engine first and
// returns an int: -2 for a null engine or a required null pointer, -1 for a failure whose reason
// is the engine's state (Patcher_GetStatus), 0 for done, 1 for aborted; Patcher_CheckVersion has
// its own results 2 to 6. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher_web/patch/ini_document.h"

namespace patch {

class Patcher;

// Asked on the patch worker thread whether to go on after too many failed package
// applications; non-zero goes on.
using PatcherRetryCallback = int (*)(void* user);

enum PatchState : int {
  PATCH_STATE_NONE = 0,
  PATCH_STATE_NOT_READY = 1,
  PATCH_STATE_NO_DESCRIPTOR = 2,
  PATCH_STATE_VERIFY_FAILED = 3,
  PATCH_STATE_CANNOT_CREATE = 4,
  PATCH_STATE_BAD_DESCRIPTOR = 5,
  PATCH_STATE_DOWNLOAD_FAILED = 6,
  PATCH_STATE_DECOMPRESS_FAILED = 7,
  PATCH_STATE_DELTA_FAILED = 8,
  PATCH_STATE_HASH_FAILED = 9,
  PATCH_STATE_CANNOT_DELETE = 10,
  PATCH_STATE_CANNOT_MOVE = 11,
  PATCH_STATE_CATALOGUE_ERROR = 12,
  PATCH_STATE_LOCAL_DB_ERROR = 13,
  PATCH_STATE_TOO_MANY_DAMAGED = 14,
  PATCH_STATE_INTERNAL = 15,
  PATCH_STATE_BUSY = 17,
};

// Results of Patcher_CheckVersion beyond -1 and 1.
enum CheckResult : int {
  CHECK_UP_TO_DATE = 2,
  CHECK_PATCH_NEEDED = 3,
  CHECK_NO_INSTALLATION = 4,
  CHECK_NOT_WRITABLE = 5,
  CHECK_RUNTIME_MISSING = 6,
};

// Progress stages.
enum ProgressStage : int {
  STAGE_NONE = 0,
  STAGE_DOWNLOADING = 1,
  STAGE_DECOMPRESSING = 2,
  STAGE_APPLYING_DELTA = 3,
  STAGE_HASHING = 4,
  STAGE_DELETING = 5,
  STAGE_CHECKING_SIZE = 6,
  STAGE_DOWNLOADED = 7,
  STAGE_DECOMPRESSED = 8,
  STAGE_DELTA_APPLIED = 9,
  STAGE_HASHED = 10,
  STAGE_PREPARING = 11,
};

struct PatcherProgress {
  int stage = STAGE_NONE;  // a ProgressStage
  std::string text;
  int64_t current_done = 0;
  int64_t current_total = 0;
  int files_done = 0;
  int files_total = 0;
  uint32_t speed = 0;  // kilobytes per second
  int64_t downloaded_bytes = 0;
  int64_t planned_bytes = 0;
};

struct PatcherStatus {
  int state = PATCH_STATE_NONE;  // a PatchState
  std::string text;
  int detail_a = 0;
  int detail_b = 0;
  int category = 0;
  int code = 0;
};

// The page's category and code for a state and its details.
void MapStatus(int state, int detail_a, int detail_b, int* category, int* code);
// Short English names of a state and a stage, for logs and terminals ("" for STAGE_NONE).
const char* PatchStateName(int state);
const char* ProgressStageName(int stage);

// Keys of "local.db" that belong to the engine: the settings of the page and of the terminal
// never read or write them.
inline constexpr char kSettingVersion[] = "version";
inline constexpr char kSettingCheck[] = "check";
bool IsReservedSetting(const std::string& key);

Patcher* Patcher_Create(const std::string* base_url, const std::string* working_folder,
                        PatcherRetryCallback retry, void* user);
void Patcher_Destroy(Patcher* engine);
int Patcher_CheckVersion(Patcher* engine, const uint8_t* key, size_t key_length,
                         IniDocument* held_document, int32_t* installed_version);
int Patcher_Update(Patcher* engine, const int32_t* highest_version);
// Rebuilds the installation record from what is on disk (the following patch run repairs it).
int Patcher_CheckFiles(Patcher* engine);
// Replaces recorded files whose size differs from their record.
int Patcher_VerifyInstalled(Patcher* engine);
// Hashes the files of the signed list and replaces or removes what differs.
int Patcher_VerifyProtected(Patcher* engine);
// Fetches announced releases at a limited speed (kilobytes per second; 0 = no limit).
int Patcher_BackgroundDownload(Patcher* engine, uint32_t speed_limit);
int Patcher_Abort(Patcher* engine);
int Patcher_ResetAbort(Patcher* engine);
// Whether the abort event is set (any thread).
bool Patcher_IsAborted(Patcher* engine);
int Patcher_GetProgress(Patcher* engine, PatcherProgress* progress);
int Patcher_GetStatus(Patcher* engine, PatcherStatus* status);
int Patcher_GetLocalVersion(Patcher* engine, int32_t* version);
int Patcher_GetServerVersion(Patcher* engine, int32_t* version);
// value receives the setting; a missing key gives *default_value when one is passed.
int Patcher_GetSetting(Patcher* engine, const std::string* key, int32_t* value,
                       const int32_t* default_value);
int Patcher_SetSetting(Patcher* engine, const std::string* key, int32_t value);
// A new reference to the loaded descriptor (the caller releases it); null in no-patch mode.
int Patcher_GetDescriptor(Patcher* engine, IniDocument** document);
int Patcher_GetDownloadValue(Patcher* engine, const std::string* key, int32_t* value,
                             int32_t default_value);

}  // namespace patch
