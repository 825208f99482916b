// CLauncher: the launcher window object and owner of the launcher's state. It runs the page
// command bridge and talks back to the page through "l2w_" functions. Everything here runs on the
// window thread unless a comment says otherwise.
#pragma once

#include <atomic>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher_web/command_table.h"
#include "launcher_web/patch/ini_document.h"
#include "launcher_web/patch/patcher_api.h"
#include "launcher_web/publisher/publisher.h"
#include "platform/host.h"
#include "platform/script.h"
#include "platform/sync.h"

namespace launcher {

// A path resolved from a page spec, and whether the spec supplied it.
struct PathSpecResult {
  std::string path;
  bool found = false;
};

// Resolves a folder or executable spec of the page: empty gives the default; "*" root ":" key
// path [":" value name] reads a registry text value; anything else is taken as it is.
PathSpecResult ResolvePathSpec(const std::string& spec, const std::string& default_path);

// Fills the first two "%s" of a page URL template with the two command-line parts; "%%" is a
// percent sign.
std::string FormatUrlTemplate(const std::string& format, const std::string& first,
                              const std::string& second);

// Progress as the patch engine reports it, read by the 100 ms progress tick.
struct ProgressSnapshot {
  int stage = 0;
  std::string file;
  int64_t current_done = 0;
  int64_t current_total = 0;
  int speed = 0;
  int64_t files_done = 0;
  int64_t files_total = 0;
};

// The two texts that a link request of the game receives.
struct LinkAnswer {
  std::string link;
  std::string extra;
};

// Integer settings of "local.db" by name, in ascending name order (the page's JSON object).
using LauncherSettings = std::map<std::string, int32_t>;

// The settings as the page receives them: a compact JSON object, members in ascending order,
// followed by a line feed.
std::string SettingsJson(const LauncherSettings& settings);
// Integer members of a JSON object text; false when the text is not a JSON object.
bool ParseSettingsJson(const std::string& text, LauncherSettings* settings);

// The no-drag rectangle, in client coordinates.
struct NoDragRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The resource bundle next to the executable (the public key, "res:" shape images).
inline constexpr char kResourceBundle[] = "ornalaunch.gresource";

class CLauncher : public platform::BrowserEvents {
 public:
  // game_executable: the relative default (string 304); command_line: the process command line
  // after the program name. The publisher and the host outlive the launcher.
  CLauncher(std::string game_executable, std::string command_line, Publisher& publisher,
            platform::LauncherHost& host);
  ~CLauncher() override;
  CLauncher(const CLauncher&) = delete;
  CLauncher& operator=(const CLauncher&) = delete;

  // Creates the window and runs the message loop. 0 after the window was destroyed, -1 when the
  // window or its browser could not be created, -2 when the game channel folder cannot be made.
  int Run();

  // BrowserEvents.
  bool OnBeforeNavigate(const std::string& url) override;
  void OnDocumentComplete() override;
  void OnCloseRequest() override;
  // Dragging: a left click outside the no-drag rectangle moves the window.
  bool OnLeftButtonDown(int x, int y) override;

  // Page calls. CallScript returns 0 once the function was invoked (whatever it did) and -1 when
  // the page has no document or no such function; *result is cleared first.
  int CallScript(const std::string& function, const std::vector<platform::ScriptArg>& args,
                 platform::ScriptValue* result);
  // True with *out set when the function returned a string (an empty one counts). Otherwise
  // false, *out unchanged, and with show_error the "JS function [%s] error" box.
  bool GetScriptString(const std::string& function, std::string* out, bool show_error);
  // "l2w_gameEnd"(code, detail).
  void SendGameEnd(uint16_t code, uint32_t detail);

  // Resolves the game folder and executable from "l2w_getExeInfo", once per reset of the flag.
  void ResolveGamePaths();

  // Aborts the engine, closes the wait window and gives back the window's reference; the window
  // is destroyed when no patch worker holds it any more.
  void CloseLauncher();
  // Takes one reference of WindowRefCount for a patch worker (any thread).
  void AcquireWindowReference() { window_ref_count_.fetch_add(1); }
  // Gives back one reference of WindowRefCount; destroys the window at 0.
  void ReleaseWindowReference();

  // The 100 ms progress tick: reports what changed since the last report.
  void ProgressTick(const ProgressSnapshot& progress);
  // Forgets what was reported, so that the next tick reports everything ("start_p").
  void ClearProgressCache();

  // Message 1027: the engine asks whether to keep retrying. Returns the 32-bit value field of
  // the page's answer (1 means go on).
  uint32_t OnPatchRetryQuery();

  // Link answers of "l2w_getWebLinkUrl" (quest = false) and "l2w_getQuestClearUrl" (quest = true).
  LinkAnswer GetLinkAnswer(bool quest, const std::vector<platform::ScriptArg>& args);

  // A game-channel message that arrives while no game runs. With the external-command flag armed
  // it goes to the page as "l2w_externalCommand" and true is returned; otherwise false.
  bool HandleExternalCommand(uint32_t code, const std::string& data);

  // The patch engine (window thread). The public key verifies the signed list of protected files;
  // tests hand in their own.
  void SetPublicKey(std::string key) { key_ = std::move(key); }
  patch::Patcher* engine() const { return engine_; }
  // Aborts and waits for a running patch worker, destroys the engine, releases the document.
  void StopEngine();
  const LauncherSettings& settings() const { return settings_; }
  // Message 1026: the patch worker finished with result.
  void OnPatchDone(int result);

  // State, for the game session code and for tests.
  const std::string& game_folder() const { return game_folder_; }
  const std::string& game_executable() const { return game_executable_; }
  const std::string& language() const { return language_; }
  const std::string& command_line() const { return command_line_; }
  const std::string& patch_base_url() const { return patch_base_url_; }
  const std::string& user_text() const { return user_text_; }
  const std::string& page_url() const { return page_url_; }
  const NoDragRect& no_drag_rect() const { return no_drag_; }
  int window_ref_count() const { return window_ref_count_.load(); }
  bool game_paths_resolved() const { return game_paths_resolved_; }
  bool external_command_armed() const { return external_command_; }
  uint32_t idle_repeat_seconds() const { return idle_repeat_seconds_; }
  uint32_t server_list_lifetime_seconds() const { return server_list_lifetime_seconds_; }
  size_t command_count() const { return commands_.size(); }

 private:
  void RegisterCommands();
  // Window creation: the steps of WM_CREATE that decide the page URL. False abandons creation.
  bool OnCreate();
  std::string Title();

  // Command handlers.
  void CmdLogin(const std::string& args);
  void CmdMinimize(const std::string& args);
  void CmdClose(const std::string& args);
  void CmdSize(const std::string& args);
  void CmdClient(const std::string& args);
  void CmdGamePath(const std::string& args);
  void CmdPatchRoot(const std::string& args);
  void CmdLanguage(const std::string& args);
  void CmdLauncherWnd(const std::string& args);
  void CmdLoaded(const std::string& args);
  void CmdDoStart(const std::string& args);
  void CmdCheckPatch(const std::string& args);
  void CmdStartPatch(const std::string& args);
  void CmdAbortPatch(const std::string& args);
  void CmdVersionInfo(const std::string& args);
  void CmdSetSettingInfo(const std::string& args);
  void CmdGetSettingInfo(const std::string& args);

  // The engine side.
  bool CreateEngine();
  void StopWorker();
  bool StartWorker(int mode, bool post_failure);
  int RunWorkerChain(int mode);
  void ProgressTimerTick();
  static int RetryQuery(void* user);
  // "local.db" of the game folder, made absolute.
  std::string SettingsDatabase();
  void ReadSettings();
  void WriteSettings();
  // Downloads and parses a descriptor; failures are reported as "l2w_gameEnd" 274.
  patch::IniRef LoadDescriptor(const std::string& url);

  void AssertWindowThread() const;

  // Set at construction.
  Publisher& publisher_;
  platform::LauncherHost& host_;
  const std::string command_line_;
  const uint32_t idle_repeat_seconds_;
  const uint32_t server_list_lifetime_seconds_ = 60;

  // Changed with interlocked operations: 1 for the window, 1 for a running patch worker.
  std::atomic<int> window_ref_count_{1};

  // Window-thread state.
  CommandTable commands_;
  std::string game_folder_ = ".";
  std::string game_executable_;
  std::string language_;
  std::string patch_base_url_;
  std::string page_url_;
  std::string server_list_text_;
  std::string user_text_;
  std::string title_cache_;
  NoDragRect no_drag_;
  bool game_paths_resolved_ = false;
  bool external_command_ = false;
  bool window_created_ = false;
  bool window_destroyed_ = false;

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

  // The patch engine and its worker (window thread; the worker only calls the engine).
  std::string key_;
  patch::Patcher* engine_ = nullptr;
  platform::Thread worker_;
  int worker_mode_ = 0;
  patch::IniRef version_document_;
  platform::Mutex settings_mu_;  // serialises settings writes
  LauncherSettings settings_;
};

}  // namespace launcher
