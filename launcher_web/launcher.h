// CLauncher: the launcher window object, owner of the page command bridge and of the state the
// page sets. Everything here runs on the window thread unless a comment says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher_web/command_table.h"
#include "launcher_web/game_session.h"
#include "launcher_web/machine_info.h"
#include "launcher_web/page_calls.h"
#include "launcher_web/patch/ini_document.h"
#include "launcher_web/patch_worker.h"
#include "launcher_web/ping_job.h"
#include "launcher_web/module_calls.h"
#include "launcher_web/publisher/publisher.h"
#include "launcher_web/settings_store.h"
#include "launcher_web/subsystem.h"
#include "platform/host.h"
#include "platform/script.h"

namespace launcher {

// A path resolved from a page's path text, and whether the text supplied it.
struct PathSpecResult {
  std::string path;
  bool found = false;
};

// Resolves a folder or executable text of the page: empty gives the default; "*" root ":" key
// path [":" value name] reads a registry text value; anything else is taken as it is.
PathSpecResult ResolvePathSpec(const std::string& text, const std::string& default_path);

// The game folder and executable that a page text names: "folder text|executable text", or a
// folder text alone, whose executable is the configured one inside the folder. A text that
// resolves to nothing keeps the current value.
struct GamePaths {
  PathSpecResult folder;
  PathSpecResult executable;
  bool names_executable = false;  // the text had an executable part
};
GamePaths SplitGamePaths(const std::string& text, const std::string& current_folder,
                         const std::string& current_executable);

// Fills the first two "%s" of a page URL template with the two command-line parts; "%%" is a
// percent sign.
std::string FormatUrlTemplate(const std::string& format, const std::string& first,
                              const std::string& second);

// The two texts that a link request of the game receives.
struct LinkAnswer {
  std::string link;
  std::string extra;
};

// The no-drag rectangle, in client coordinates.
struct NoDragRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The resource bundle next to the executable (the public key, "res:" shape images).
inline constexpr char kResourceBundle[] = "ornalaunch.gresource";

// CLauncher owns the window, the command table and the state the page sets (game paths, base
// URL, language, user text). Its subsystems (subsystem.h) register their own commands and keep
// their own state; CLauncher lends them the ShellServices.
class CLauncher : public platform::BrowserEvents, public ShellServices, private SessionOwner {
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

  // ShellServices.
  platform::LauncherHost& host() override { return host_; }
  PageCalls& page() override { return page_; }
  Publisher& publisher() override { return publisher_; }
  std::string ResolvedGameFolder() override;
  const std::string& patch_base_url() const override { return patch_base_url_; }
  // Takes one reference of WindowRefCount for a worker (any thread).
  void AcquireWindowReference() override { window_ref_count_.fetch_add(1); }
  // Gives back one reference of WindowRefCount; destroys the window at 0.
  void ReleaseWindowReference() override;

  // Resolves the game folder and executable from "l2w_getExeInfo", once per reset of the flag.
  void ResolveGamePaths();

  // Aborts what the subsystems run and gives back the window's reference; the window is
  // destroyed when no worker holds it any more.
  void CloseLauncher();

  // Link answers of "l2w_getWebLinkUrl" (quest = false) and "l2w_getQuestClearUrl" (quest = true).
  LinkAnswer GetLinkAnswer(bool quest, const std::vector<platform::ScriptArg>& args);

  // A game-channel message that arrives while no game runs. With the external-command flag armed
  // it goes to the page as "l2w_externalCommand" and true is returned; otherwise false.
  bool HandleExternalCommand(uint32_t code, const std::string& data) override;

  // The subsystems.
  PatchWorker& patching() { return patching_; }
  SettingsStore& settings() { return settings_; }
  MachineInfo& machine_info() { return machine_info_; }
  PingJob& ping() { return ping_; }
  GameSession& game() { return game_; }
  ModuleCommands& modules() { return modules_; }

  // Gives the document to the module manager and updates the launcher when the document's
  // "Launcher" section names another version (self_update.h). True when nothing was needed or
  // the update dialog ended with 0 or more; false after "l2w_gameEnd"(276, detail).
  bool CheckLauncherUpdate(const patch::IniRef& document);

  // State, for the game session code and for tests.
  const std::string& game_folder() const { return game_folder_; }
  const std::string& game_executable() const { return game_executable_; }
  const std::string& language() const { return language_; }
  const std::string& command_line() const { return command_line_; }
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

  // Downloads and parses a descriptor; failures are reported as "l2w_gameEnd" 274.
  patch::IniRef LoadDescriptor(const std::string& url);

  void AssertWindowThread() const;

  // SessionOwner: what the game session asks of the window (launcher_game.cc).
  int CallScript(const std::string& function, const std::vector<platform::ScriptArg>& args,
                 platform::ScriptValue* result) override;
  bool GetScriptString(const std::string& function, std::string* out, bool show_error) override;
  void SendGameEnd(uint16_t code, uint32_t detail) override;
  void GetLink(bool quest, const std::vector<platform::ScriptArg>& args, std::string* link,
               std::string* extra) override;
  std::string GameExecutable() override;
  std::string GameFolder() override;
  std::string Language() override { return language_; }
  void SetLanguage(const std::string& language) override { language_ = language; }
  std::string UserText() override { return user_text_; }
  void StopWorker() override { patching_.StopRunningWorker(); }
  void AbortEngine() override { patching_.Abort(); }
  void WaitWorker() override { patching_.WaitWorker(); }
  void StartBackgroundDownload() override { patching_.StartBackgroundDownload(); }
  bool UseBackgroundDownload() override;
  patch::IniRef VersionDocument() override { return patching_.version_document(); }
  std::string PublicKey() override { return patching_.public_key(); }
  void ShowClosingWindow() override;

  // Set at construction.
  Publisher& publisher_;
  platform::LauncherHost& host_;
  const std::string command_line_;
  const uint32_t idle_repeat_seconds_;
  const uint32_t server_list_lifetime_seconds_ = 60;

  // Changed with interlocked operations: 1 for the window, 1 for each running worker.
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

  // The page calls and the subsystems, in the order they are made; the subsystems go first.
  PageCalls page_;
  SettingsStore settings_;
  PatchWorker patching_;
  MachineInfo machine_info_;
  PingJob ping_;
  platform::GameChannel channel_;
  GameSession game_;
  ModuleCommands modules_{*this, transfer::ProcessModuleManager()};
  Subsystem* const subsystems_[6] = {&settings_, &patching_, &machine_info_, &ping_, &game_,
                                     &modules_};
};

}  // namespace launcher
