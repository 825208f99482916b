/*
 * Decides from the "Launcher" section of the launcher information document whether the launcher
 * should update itself, and carries the update out. CheckLauncherUpdate calls
 * DecideLauncherUpdate, which removes any leftover installer and compares versions. When they
 * differ, it fills LauncherUpdateThread::Options and gives the thread's Start to the host's update
 * dialog, whose look ReadUpdateDialogLook builds. Body downloads the installer into the folder,
 * verifies its signature and starts it from the verified handle. It reports its result through the
 * close callback and then ends the process.
 */
#include "launcher_web/self_update.h"

#include <errno.h>
#include <unistd.h>

#include "launcher_web/config_strings.h"
#include "launcher_web/startup.h"
#include "launcher_web/transfer/file_downloader.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/signed_file.h"
#include "platform/text.h"
#include "platform/verified_code.h"

namespace launcher {
namespace {

// Every key read in this file lives in this section.
constexpr char kSection[] = "Launcher";

// An integer key that is missing or not a number takes its default.
int ReadInt(const patch::IniDocument* document, const char* key, int default_value) {
  if (document == nullptr) return default_value;
  std::string text = document->GetText(kSection, key);
  // Leading blanks and one sign are skipped only to check that a digit follows: " -7" passes the
  // check, while " x" or a lone "-" gives the default.
  size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos) return default_value;
  if (text[at] == '-' || text[at] == '+') ++at;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return default_value;
  return platform::ParseDecimalPrefix(text);
}

std::string ReadText(const patch::IniDocument* document, const char* key, int default_id) {
  // The built-in string is returned when there is no document; otherwise it is passed to GetText
  // as its fallback.
  std::string fallback = LoadConfigString(default_id);
  return document == nullptr ? fallback : document->GetText(kSection, key, fallback);
}

}  // namespace

std::string InstallerFileName(const std::string& url, bool* found) {
  size_t slash = url.rfind('/');
  *found = slash != std::string::npos;
  return *found ? url.substr(slash + 1) : std::string();
}

int DecideLauncherUpdate(const patch::IniDocument& document, uint64_t own_version,
                         const std::string& folder) {
  std::string version = document.GetText(kSection, "version");
  std::string url = document.GetText(kSection, "installer_url");
  if (version.empty() || url.empty()) return 0;
  bool found = false;
  std::string file_name = InstallerFileName(url, &found);
  if (!found) return 0;
  // A leftover installer goes first, so that a new one is never mixed with an old one.
  int delete_error = 0;
  std::string path;
  // Removal runs before the version check, so it happens even when no update follows. A name that
  // JoinUnder rejects removes nothing.
  if (platform::JoinUnder(folder, file_name, &path)) {
    int e = platform::RemoveFile(path);
    // A file that is already absent is no error; any other failure is kept and only counts if an
    // update is due.
    if (e != 0 && e != ENOENT && e != ENOTDIR) delete_error = e;
  }
  // Equal versions give 0 even when the old installer could not be deleted.
  if (platform::ParseVersion(version) == own_version) return 0;
  return delete_error != 0 ? -1 : 1;
}

platform::UpdateDialogLook ReadUpdateDialogLook(const patch::IniDocument* document) {
  platform::UpdateDialogLook look;
  look.text = LoadConfigString(kStrUpdateText);
  look.width = ReadInt(document, "update_width", LoadConfigNumber(kStrUpdateWidth));
  look.height = ReadInt(document, "update_height", LoadConfigNumber(kStrUpdateHeight));
  look.font_size = ReadInt(document, "update_font_size", LoadConfigNumber(kStrUpdateFontHeight));
  look.font_name = ReadText(document, "update_font_name", kStrUpdateFontFace);
  look.back_color = platform::ParseColour(ReadText(document, "update_back_color", kStrUpdateBackground));
  look.border_color = platform::ParseColour(ReadText(document, "update_border_color", kStrUpdateBorder));
  look.text_color = platform::ParseColour(ReadText(document, "update_text_color", kStrUpdateTextColour));
  return look;
}

std::string InstallerCommandLine(const std::string& file_name, const std::string& instance_name,
                                 const std::string& launcher_command_line) {
  // Example: "setup.exe", "L1" and "-a b" give "setup.exe" "0" "L1" -a b, each of the first three
  // in double quotes.
  return "\"" + file_name + "\" \"0\" \"" + instance_name + "\" " + launcher_command_line;
}

LauncherUpdateThread::LauncherUpdateThread(Options options) : options_(std::move(options)) {}

// Joining here keeps Body from outliving options_ and the result fields it writes.
LauncherUpdateThread::~LauncherUpdateThread() { thread_.Join(); }

bool LauncherUpdateThread::Start(CloseFn close) {
  // The lambda captures this, so the object must stay alive until the thread ends; the
  // destructor's join provides that.
  return thread_.Start([this, close = std::move(close)] { return Body(close); });
}

int LauncherUpdateThread::Body(const CloseFn& close) {
  auto finish = [&](int result, int detail) {
    // The detail is stored before close runs, so it is already set when the dialog sees the
    // result.
    detail_ = detail;
    close(result);
    return result;
  };
  if (!options_.document) return finish(kUpdateNoDocument, 0);
  bool found = false;
  std::string file_name = InstallerFileName(options_.document->GetText(kSection, "installer_url"), &found);
  std::string url = options_.document->GetText(kSection, "installer_url");
  // The name comes from the server: it must name a file inside the launcher's folder.
  std::string path;
  if (!platform::JoinUnder(options_.folder, file_name, &path)) return finish(kUpdateDownloadFailed, 0);
  int rc = transfer::DownloadToLocalFile(url, path);
  if (rc != 0) return finish(kUpdateDownloadFailed, rc);

  // Only the publisher's signed installer runs, and it runs from the very bytes checked.
  platform::VerifiedFile installer;
  // The file is opened once and checked against public_key, and this same handle is what
  // StartVerifiedProcess runs.
  rc = platform::VerifiedFile::Open(path, options_.public_key, &installer);
  if (rc != platform::kSignatureOk) return finish(kUpdateNotStarted, rc);

  // The argument list is the verified path, "0", the instance name, then the launcher's own argv
  // including its path.
  installer_argv_ = {path, "0", options_.instance_name};
  installer_argv_.insert(installer_argv_.end(), options_.launcher_argv.begin(), options_.launcher_argv.end());
  pid_t pid = -1;
  rc = platform::StartVerifiedProcess(installer, installer_argv_, &pid);
  if (rc != 0) return finish(kUpdateNotStarted, rc);
  installer_pid_ = pid;
  // The result is posted before the exit, since nothing in this process runs after it.
  finish(kUpdateStarted, 0);
  // The installer waits for this process to end before it replaces the executable: end now,
  // without the normal shutdown.
  if (options_.exit_process) {
    options_.exit_process(0);
  } else {
    _exit(0);
  }
  // Reached only when a replacement exit_process returns.
  return kUpdateStarted;
}

bool CheckLauncherUpdate(const patch::IniRef& document, const UpdateCheckContext& context) {
  if (!document) return true;
  context.modules.Init(document.get());  // its result does not matter here
  // The running executable's version is compared, and "." makes the current directory the
  // installer's folder.
  int decision = DecideLauncherUpdate(*document, platform::GetFileVersion(""), ".");
  if (decision == 0) return true;
  if (decision < 0) {
    // Old installer not deletable: game end 276 with detail 0, and the caller stops.
    context.send_game_end(276, 0);
    return false;
  }
  LauncherUpdateThread::Options options;
  options.document = document;
  options.folder = platform::CurrentDirectory();
  options.public_key = context.public_key;
  options.instance_name = InstanceEventName();
  options.launcher_argv = ProcessArguments();
  options.exit_process = context.exit_process;
  // The thread object lives in this frame, so its destructor joins the thread after the dialog
  // returns.
  LauncherUpdateThread thread(std::move(options));
  int result = context.host.RunUpdateDialog(
      ReadUpdateDialogLook(document.get()),
      [&thread](platform::UpdateDialogClose close) { return thread.Start(std::move(close)); });
  if (result >= 0) return true;
  // A negative dialog result is negated into the detail, so -5 is sent as 5.
  context.send_game_end(276, static_cast<uint32_t>(-result));
  return false;
}

}  // namespace launcher
