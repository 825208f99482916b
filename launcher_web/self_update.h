// The launcher's self-update, apart from the window: the decision whether the launcher
// information document asks for another launcher version, the update dialog's look, and the
// update thread that downloads the installer into the launcher's folder, checks its signature
// and starts it from the verified bytes. The dialog (a window of the desktop adapter, or a
// headless stand-in in tests) drives LauncherUpdateThread through Start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher_web/patch/ini_document.h"
#include "launcher_web/transfer/module_manager.h"
#include "platform/host.h"
#include "platform/sync.h"

namespace launcher {

// Dialog results, as the page receives them in "l2w_gameEnd"(276, result).
enum UpdateResult : int {
  kUpdateStarted = 0,         // the installer runs; the launcher process ends with 0
  kUpdateNoDocument = 1,      // no document, no memory, or no dialog
  kUpdateDownloadFailed = 2,  // the installer could not be downloaded (also: no file name)
  kUpdateNotStarted = 3,      // the installer is not validly signed, or could not be started
};

// The part of a URL after its last "/" ("" when it ends in "/"); without "/" there is none and
// *found is false.
std::string InstallerFileName(const std::string& url, bool* found);

// 0: nothing to do; 1: run the update (the versions differ, in either direction); -1: an old
// installer file in folder could not be deleted for another reason than its absence.
// own_version: the launcher's own version (GetFileVersion("")).
int DecideLauncherUpdate(const patch::IniDocument& document, uint64_t own_version,
                         const std::string& folder);

// The update dialog's look from the "Launcher" section, with the built-in defaults.
platform::UpdateDialogLook ReadUpdateDialogLook(const patch::IniDocument* document);

// The installer's command line as text (for reports and tests): the file name, "0" and the
// instance name, each in double quotes, then the launcher's own command line unchanged.
std::string InstallerCommandLine(const std::string& file_name, const std::string& instance_name,
                                 const std::string& launcher_command_line);

class LauncherUpdateThread {
 public:
  // Posts message 1025 with its parameter to the dialog; any thread.
  using CloseFn = platform::UpdateDialogClose;

  struct Options {
    patch::IniRef document;            // may be empty (result 1)
    std::string folder;                // the launcher's folder (the installer goes there)
    std::string public_key;            // verifies the installer
    std::string instance_name;         // InstanceEventName
    std::vector<std::string> launcher_argv;  // the launcher's path and its arguments
    // Ends the process once the installer runs; _exit(0) unless a test replaces it.
    std::function<void(int)> exit_process;
  };

  explicit LauncherUpdateThread(Options options);
  ~LauncherUpdateThread();  // waits for the thread
  LauncherUpdateThread(const LauncherUpdateThread&) = delete;
  LauncherUpdateThread& operator=(const LauncherUpdateThread&) = delete;

  // The dialog's start function: runs Body on a new thread. False when it cannot start.
  bool Start(CloseFn close);
  // The update thread's work; posts exactly one result through close and returns it.
  int Body(const CloseFn& close);

  // Read only after Body has returned (or the thread has ended): the installer's arguments and
  // process, and the detail of the result (the downloader's or the signature check's code).
  const std::vector<std::string>& installer_argv() const { return installer_argv_; }
  pid_t installer_pid() const { return installer_pid_; }
  int detail() const { return detail_; }

 private:
  const Options options_;
  platform::Thread thread_;
  std::vector<std::string> installer_argv_;
  pid_t installer_pid_ = -1;
  int detail_ = 0;
};

// What CLauncher::CheckLauncherUpdate works with.
struct UpdateCheckContext {
  platform::LauncherHost& host;          // runs the dialog
  transfer::ModuleManager& modules;      // receives the document
  std::string public_key;                // verifies the installer
  std::function<void(uint16_t code, uint32_t detail)> send_game_end;
  std::function<void(int)> exit_process;  // null: _exit
};

// CLauncher::CheckLauncherUpdate: hands the document to the module manager, decides, and runs the
// update dialog with its thread when the versions differ. True when there was nothing to do or
// the dialog ended with a result of 0 or more; false after "l2w_gameEnd"(276, detail). Window
// thread only.
bool CheckLauncherUpdate(const patch::IniRef& document, const UpdateCheckContext& context);

}  // namespace launcher
