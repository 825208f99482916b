// The typed page calls: every "l2w_" function the launcher calls, with its argument types, and
// the progress reporter that sends only what changed. One object per window, owned by CLauncher
// and handed to its subsystems. Window thread only; never call it while holding a lock, because
// the page may call back into the launcher (a command inside the nested loop of the call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher_web/patch/patcher_api.h"
#include "platform/host.h"
#include "platform/script.h"

namespace launcher {

class PageCalls {
 public:
  // The host outlives the page calls.
  explicit PageCalls(platform::LauncherHost& host) : host_(host) {}
  PageCalls(const PageCalls&) = delete;
  PageCalls& operator=(const PageCalls&) = delete;

  // Returns 0 once the function was invoked (whatever it did) and -1 when the page has no
  // document or no such function; *result is cleared first.
  int CallScript(const std::string& function, const std::vector<platform::ScriptArg>& args,
                 platform::ScriptValue* result);
  // A call whose answer nobody reads; failures are lost silently.
  void Notify(const std::string& function, const std::vector<platform::ScriptArg>& args);
  // True with *out set when the function returned a string (an empty one counts). Otherwise
  // false, *out unchanged, and with show_error the "JS function [%s] error" box.
  bool GetScriptString(const std::string& function, std::string* out, bool show_error);

  // "l2w_gameEnd"(code, detail).
  void SendGameEnd(uint16_t code, uint32_t detail);
  // "l2w_checkPatchResult" and "l2w_patchResult": the phase's result and the engine's status.
  void CheckPatchResult(int result, const patch::PatcherStatus& status);
  void PatchResult(int result, const patch::PatcherStatus& status);
  // "l2w_bgDownloadResult"(result, downloaded bytes, planned bytes).
  void BackgroundResult(int result, int64_t downloaded, int64_t planned);
  // "l2w_versionInfoResult"(result, installed, published).
  void VersionInfoResult(int result, int32_t installed, int32_t published);
  // "l2w_settingInfoResult"(settings JSON).
  void SettingInfoResult(const std::string& json);
  // "l2w_tooManyRetry": the 32-bit value field of the page's answer (1 means go on), 0 when the
  // page has no such function.
  uint32_t TooManyRetry();

  // The 100 ms progress tick: reports what changed since the last report.
  void ProgressTick(const patch::PatcherProgress& progress);
  // Forgets what was reported, so that the next tick reports everything ("start_p").
  void ClearProgressCache();

 private:
  void AssertWindowThread() const;

  platform::LauncherHost& host_;

  // The progress values last sent to the page; empty after ClearProgressCache.
  struct SentFile {
    int stage;
    std::string file;
  };
  struct SentCurrent {
    int64_t done, total;
    int percent, speed;
  };
  struct SentTotal {
    int64_t done, total;
    int percent;
  };
  std::optional<SentFile> sent_file_;
  std::optional<SentCurrent> sent_current_;
  std::optional<SentTotal> sent_total_;
};

}  // namespace launcher
