/*
 * Turns launcher events into calls of the page's "l2w_" script functions, all going through
 * CallScript, which checks the window thread, clears the result and maps the host's status to 0 or
 * -1. Notify drops that status, while GetScriptString and TooManyRetry read the answer.
 * ProgressTick keeps the values last sent for three progress lines (current file, current
 * progress, total progress) and calls the page only for a line whose values changed.
 * ClearProgressCache empties all three, so the next tick sends every line again.
 */
#include "launcher_web/page_calls.h"

#include <cassert>

namespace launcher {

using platform::ScriptArg;
using platform::ScriptValue;

// The assert is compiled out when NDEBUG is defined, so release builds do not check the thread.
void PageCalls::AssertWindowThread() const { assert(host_.Thread().IsCurrent()); }

int PageCalls::CallScript(const std::string& function, const std::vector<ScriptArg>& args,
                          ScriptValue* result) {
  AssertWindowThread();
  *result = ScriptValue::Empty();
  return host_.CallFunction(function, args, result) == platform::ScriptCallStatus::kCalled ? 0 : -1;
}

bool PageCalls::GetScriptString(const std::string& function, std::string* out, bool show_error) {
  ScriptValue value;
  // Both conditions must hold: an invoked function that returns a number or nothing still fails
  // here.
  if (CallScript(function, {}, &value) == 0 && value.IsString()) {
    *out = value.text;
    return true;
  }
  if (show_error) {
    host_.MessageBox("JS function [" + function + "] error", "Error", /*owned=*/true);
  }
  return false;
}

void PageCalls::Notify(const std::string& function, const std::vector<ScriptArg>& args) {
  ScriptValue ignored;
  CallScript(function, args, &ignored);
}

void PageCalls::SendGameEnd(uint16_t code, uint32_t detail) {
  Notify("l2w_gameEnd", {ScriptArg::UShort(code), ScriptArg::UInt(detail)});
}

void PageCalls::CheckPatchResult(int result, const patch::PatcherStatus& s) {
  Notify("l2w_checkPatchResult", {ScriptArg::Int(result), ScriptArg::Int(s.state), ScriptArg::String(s.text),
                                  ScriptArg::Int(s.category), ScriptArg::Int(s.code)});
}

void PageCalls::PatchResult(int result, const patch::PatcherStatus& s) {
  Notify("l2w_patchResult", {ScriptArg::Int(result), ScriptArg::Int(s.state), ScriptArg::String(s.text),
                             ScriptArg::Int(s.category), ScriptArg::Int(s.code)});
}

void PageCalls::BackgroundResult(int result, int64_t downloaded, int64_t planned) {
  Notify("l2w_bgDownloadResult", {ScriptArg::Int(result), ScriptArg::Int64(downloaded), ScriptArg::Int64(planned)});
}

void PageCalls::VersionInfoResult(int result, int32_t installed, int32_t published) {
  Notify("l2w_versionInfoResult", {ScriptArg::Int(result), ScriptArg::Int(installed), ScriptArg::Int(published)});
}

void PageCalls::SettingInfoResult(const std::string& json) {
  Notify("l2w_settingInfoResult", {ScriptArg::String(json)});
}

void PageCalls::ClearProgressCache() {
  sent_file_.reset();
  sent_current_.reset();
  sent_total_.reset();
}

void PageCalls::ProgressTick(const patch::PatcherProgress& progress) {
  int stage = progress.stage;
  // A finished step is shown as its running step.
  if (stage >= patch::STAGE_DOWNLOADED && stage <= patch::STAGE_HASHED) {
    // Each finished stage moves down by the distance from STAGE_DOWNLOADED to STAGE_DOWNLOADING,
    // so STAGE_DOWNLOADED itself is sent as STAGE_DOWNLOADING.
    stage -= patch::STAGE_DOWNLOADED - patch::STAGE_DOWNLOADING;
  }
  // The file line goes out again when either the shown stage or the file name differs from the
  // last one sent.
  if (!sent_file_ || sent_file_->stage != stage || sent_file_->file != progress.text) {
    sent_file_ = SentFile{stage, progress.text};
    Notify("l2w_currentFile", {ScriptArg::Int(stage), ScriptArg::String(progress.text)});
  }

  auto percent_of = [](int64_t done, int64_t total) {
    // Integer percent, rounded down: 999 of 1000 gives 99, and a total of 0 or less gives 0
    // instead of dividing by zero.
    return total > 0 ? static_cast<int>(done * 100 / total) : 0;
  };
  int current_percent = percent_of(progress.current_done, progress.current_total);
  // Speed is compared after truncation to int, so a change only in its fraction sends nothing.
  const int speed = static_cast<int>(progress.speed);
  if (!sent_current_ || sent_current_->done != progress.current_done ||
      sent_current_->total != progress.current_total || sent_current_->percent != current_percent ||
      sent_current_->speed != speed) {
    sent_current_ = SentCurrent{progress.current_done, progress.current_total, current_percent, speed};
    Notify("l2w_currentProgress", {ScriptArg::Int(current_percent),
                                   ScriptArg::Double(static_cast<double>(progress.current_done)),
                                   ScriptArg::Double(static_cast<double>(progress.current_total)),
                                   ScriptArg::Int(speed)});
  }

  int files_percent = percent_of(progress.files_done, progress.files_total);
  // Files done, files total and their percent are compared, so a new total with the same percent
  // still goes out.
  if (!sent_total_ || sent_total_->done != progress.files_done ||
      sent_total_->total != progress.files_total || sent_total_->percent != files_percent) {
    sent_total_ = SentTotal{progress.files_done, progress.files_total, files_percent};
    Notify("l2w_totalProgress", {ScriptArg::Int(files_percent),
                                 ScriptArg::Double(static_cast<double>(progress.files_done)),
                                 ScriptArg::Double(static_cast<double>(progress.files_total))});
  }
}

uint32_t PageCalls::TooManyRetry() {
  ScriptValue answer;
  // A missing function answers 0, the same as a page that declines to go on.
  if (CallScript("l2w_tooManyRetry", {}, &answer) != 0) return 0;
  return answer.ValueField32();
}

}  // namespace launcher
