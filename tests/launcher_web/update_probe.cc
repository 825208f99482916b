// A headless launcher for the self-update test, built twice (PROBE_VERSION 1.0 and 1.1): it takes
// the instance lock and its folder as the launcher does, reads the launcher information
// document, decides, and runs the update thread with a dialog that only records its result.
//
//   update_probe INFO_URL PUBLIC_KEY_FILE REPORT_FILE
//
// Appends "VERSION no-update" or "VERSION result R detail D" to REPORT_FILE. Exit 0 when there
// was nothing to do (and, through the update thread, when the installer was started).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "launcher_web/self_update.h"
#include "launcher_web/startup.h"
#include "launcher_web/transfer/download_file.h"
#include "launcher_web/transfer/file_downloader.h"
#include "platform/paths.h"
#include "platform/signed_file.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string report = argv[3];
  launcher::SetProcessArguments(platform::ExecutablePath(), argc, argv);
  launcher::PrepareProcess(platform::ExecutablePath());
  const uint64_t own = platform::ParseVersion(PROBE_VERSION);
  auto note = [&](const std::string& line) {
    std::ofstream(report, std::ios::app) << platform::FormatVersion(own) << " " << line << "\n";
  };

  transfer::MemoryFile sink;
  if (transfer::DownloadToSink(argv[1], &sink) != 0) return 3;
  patch::IniRef document(
      patch::IniDocument::Create("", sink.GetData(), static_cast<size_t>(sink.GetWrittenSize())));
  if (!document) return 3;
  int decision = launcher::DecideLauncherUpdate(*document, own, ".");
  if (decision == 0) {
    note("no-update");
    return 0;
  }
  if (decision < 0) {
    note("result -1");
    return 4;
  }
  std::ifstream key_file(argv[2], std::ios::binary);
  std::stringstream key;
  key << key_file.rdbuf();
  launcher::LauncherUpdateThread::Options options;
  options.document = document;
  options.folder = platform::CurrentDirectory();
  options.public_key = key.str();
  options.instance_name = launcher::InstanceEventName();
  options.launcher_argv = launcher::ProcessArguments();
  launcher::LauncherUpdateThread update(std::move(options));
  note("updating");
  int result = update.Body([](int) {});
  note("result " + std::to_string(result) + " detail " + std::to_string(update.detail()));
  return 10 + result;
}
