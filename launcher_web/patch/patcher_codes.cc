// The engine's codes as others read them: the page's category and code of a state, the names of
// states and stages, and the setting keys that belong to the engine.
#include <string>

#include "launcher_web/patch/patcher_api.h"

namespace patch {

// The category starts at 0 and stays 0 for any state or detail the switches do not name. Every
// state gets a code, built from the state number and the details.
void MapStatus(int state, int a, int b, int* category, int* code) {
  *category = 0;
  switch (state) {
    // The code is 600000 plus 100 times a, plus the size of a negative b. Worked: a = 404 with b =
    // 0 gives 640400 and category 14, and a = 0 with b = -3 gives 600003 and category 11.
    case PATCH_STATE_DOWNLOAD_FAILED:
      *code = 600000 + 100 * a - (b < 0 ? b : 0);
      // A negative b picks the category whatever a is, and a b below -7 gives category -1. When b
      // is 0 or more, a decides, and any a but 404 and 503 leaves the category 0.
      if (b < 0) {
        switch (b) {
          case -1: *category = 1; break;
          case -2: *category = 12; break;
          case -3: *category = 11; break;
          case -4: *category = 5; break;
          case -5: *category = 7; break;
          case -6: *category = 3; break;
          case -7: *category = 13; break;
          default: *category = -1; break;
        }
      } else if (a == 404) {
        *category = 14;
      } else if (a == 503) {
        *category = 15;
      }
      return;
    // Worked: a = 4 gives code 700004 and category 4, while a = 2 or a = 9 give category 0.
    case PATCH_STATE_DECOMPRESS_FAILED:
      *code = 700000 + a;
      if (a == 1 || (a >= 3 && a <= 8)) *category = a;
      return;
    case PATCH_STATE_DELTA_FAILED:
      *code = 800000 + a;
      // Delta failures also pass a = 9 through as its own category, but not a = 8.
      if (a == 1 || (a >= 3 && a <= 7) || a == 9) *category = a;
      return;
    case PATCH_STATE_HASH_FAILED:
      *code = 900000 + a;
      if (a == 1 || (a >= 3 && a <= 7)) *category = a;
      // Detail 8 is the one hashing detail moved to another category, 10; a = 2 and values above 8
      // give 0.
      if (a == 8) *category = 10;
      return;
    // Both database states share one rule: the code carries a only, and b only chooses category 7
    // or 6. State 12 with a = 5 gives 1200005.
    case PATCH_STATE_CATALOGUE_ERROR:
    case PATCH_STATE_LOCAL_DB_ERROR:
      *code = state * 100000 + a;
      if (b == 8 || b == 778) *category = 7;
      if (b == 266 || b == 522) *category = 6;
      return;
    // Any other state, unnamed values included, gets state * 100000 + a with category 0.
    // PATCH_STATE_BUSY with a = 0 gives 1700000.
    default:
      *code = state * 100000 + a;
      return;
  }
}

const char* PatchStateName(int state) {
  switch (state) {
    case PATCH_STATE_NONE: return "none";
    case PATCH_STATE_NOT_READY: return "engine not ready";
    case PATCH_STATE_NO_DESCRIPTOR: return "no descriptor loaded";
    case PATCH_STATE_VERIFY_FAILED: return "a produced file failed verification";
    case PATCH_STATE_CANNOT_CREATE: return "a file or folder cannot be created";
    case PATCH_STATE_BAD_DESCRIPTOR: return "version.ini is invalid or its signature fails";
    case PATCH_STATE_DOWNLOAD_FAILED: return "download failed";
    case PATCH_STATE_DECOMPRESS_FAILED: return "decompression failed";
    case PATCH_STATE_DELTA_FAILED: return "delta application failed";
    case PATCH_STATE_HASH_FAILED: return "hashing failed";
    case PATCH_STATE_CANNOT_DELETE: return "a file cannot be deleted";
    case PATCH_STATE_CANNOT_MOVE: return "a file cannot be moved into place";
    case PATCH_STATE_CATALOGUE_ERROR: return "catalogue error";
    case PATCH_STATE_LOCAL_DB_ERROR: return "local.db error";
    case PATCH_STATE_TOO_MANY_DAMAGED: return "too many damaged files";
    case PATCH_STATE_INTERNAL: return "internal error";
    case PATCH_STATE_BUSY: return "another patch operation is running";
    // Value 16 and any unlisted state land here.
    default: return "unknown state";
  }
}

const char* ProgressStageName(int stage) {
  switch (stage) {
    case STAGE_DOWNLOADING: return "downloading";
    case STAGE_DECOMPRESSING: return "unpacking";
    case STAGE_APPLYING_DELTA: return "applying delta";
    case STAGE_HASHING: return "hashing";
    case STAGE_DELETING: return "deleting";
    case STAGE_CHECKING_SIZE: return "checking";
    case STAGE_DOWNLOADED: return "downloaded";
    case STAGE_DECOMPRESSED: return "unpacked";
    case STAGE_DELTA_APPLIED: return "delta applied";
    case STAGE_HASHED: return "hashed";
    case STAGE_PREPARING: return "preparing";
    // STAGE_NONE and any unlisted stage give an empty string.
    default: return "";
  }
}

// An exact, case-sensitive match against the two reserved keys; any other spelling counts as an
// ordinary setting.
bool IsReservedSetting(const std::string& key) { return key == kSettingVersion || key == kSettingCheck; }

}  // namespace patch
