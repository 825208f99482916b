// ornapatch: the patch engine from a terminal. It uses the engine's plain-function interface
// only, as the launcher does.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "launcher_web/patch/patcher_api.h"

namespace {

using patch::Patcher;

const char kUsage[] =
    "usage: ornapatch COMMAND --game DIR --url BASE_URL --public-key KEY.der [options]\n"
    "\n"
    "commands:\n"
    "  check                     is the installation up to date?\n"
    "  update [--version N]      patch to the newest (or to version N), then verify; a folder\n"
    "                            without an installation record is installed from scratch\n"
    "  verify                    check recorded sizes and protected files, repair what differs\n"
    "  repair                    rebuild the record from the disk, then update (mode 2)\n"
    "  background [--speed KB/s] fetch an announced release ahead of time (default 20)\n"
    "  get-setting KEY           print a setting of local.db\n"
    "  set-setting KEY VALUE     store a setting in local.db\n"
    "\n"
    "Progress is a bar on a terminal and plain lines otherwise. The exit status is 0 on success,\n"
    "1 when aborted (Ctrl-C), 2 for usage errors, 3 when a check finds a patch is needed, and\n"
    "10 + the engine state for a failure (the message names state, category and page code).\n";

// Ctrl-C aborts the running phase. The signals are taken by a thread of their own (sigwait),
// because setting the engine's abort event is not safe inside a signal handler.
std::mutex g_engine_mu;
Patcher* g_engine = nullptr;  // guarded by g_engine_mu

void WatchInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is set before any other thread is started, so later threads, the phase workers
  // included, inherit it and the signals go to sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal_number = 0;
    while (sigwait(&set, &signal_number) == 0) {
      std::lock_guard<std::mutex> lock(g_engine_mu);
      // An interrupt that arrives while no engine is registered is dropped, and the loop keeps
      // serving later signals.
      if (g_engine != nullptr) patch::Patcher_Abort(g_engine);
    }
  }).detach();
}

// Decimal units: 1536000 bytes divides down to 1.536 and prints "1.5 MB"; amounts under 1000 bytes
// show no decimals.
std::string Human(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB"};
  int u = 0;
  while (bytes >= 1000 && u < 3) bytes /= 1000, ++u;
  char out[32];
  std::snprintf(out, sizeof(out), u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return out;
}

// Runs one phase on a worker thread while the progress is shown.
int RunPhase(Patcher* engine, const char* name, const std::function<int()>& phase) {
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  std::atomic<bool> done{false};
  int result = 0;
  // result is read only after join, which orders the worker's write before the read.
  std::thread worker([&] {
    result = phase();
    done = true;
  });
  auto start = std::chrono::steady_clock::now();
  std::string last_line;
  int last_stage = -1;
  std::string last_file;
  // Progress is polled every 100 ms until the worker sets done.
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    patch::PatcherProgress p;
    patch::Patcher_GetProgress(engine, &p);
    if (terminal) {
      // Two percentages, one for the current item and one for the files done; a zero total gives 0
      // instead of a division.
      int percent = p.current_total > 0 ? static_cast<int>(p.current_done * 100 / p.current_total) : 0;
      int total_percent = p.files_total > 0 ? p.files_done * 100 / p.files_total : 0;
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::string eta;
      // The estimate uses the average rate since the phase began: 2 MB of 10 MB after 4 s is 0.5
      // MB/s, so 16 s remain.
      if (p.planned_bytes > 0 && p.downloaded_bytes > 0 && p.downloaded_bytes < p.planned_bytes) {
        double rate = static_cast<double>(p.downloaded_bytes) / elapsed;
        char text[32];
        std::snprintf(text, sizeof(text), " ETA %ds", static_cast<int>((p.planned_bytes - p.downloaded_bytes) / rate));
        eta = text;
      }
      // The bar is 24 cells wide; at 50% it fills 12 cells with '#'.
      int width = 24, filled = total_percent * width / 100;
      std::string bar(1, '[');
      bar.append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(width - filled), '.').push_back(']');
      std::string file = p.text;
      // Long names keep their last 33 characters behind "...", 36 in all, to fit the column.
      if (file.size() > 36) file = std::string("...").append(file, file.size() - 33, 33);
      char line[256];
      std::snprintf(line, sizeof(line), "%s %s %3d%% %d/%d %-14s %-36s %3d%% %s/s%s", name, bar.c_str(),
                    total_percent, p.files_done, p.files_total, patch::ProgressStageName(p.stage), file.c_str(), percent,
                    Human(p.speed * 1000.0).c_str(), eta.c_str());
      // Carriage return plus the erase-line sequence redraws the same terminal line, and only when
      // the text changed.
      if (line != last_line) {
        std::printf("\r\033[K%s", line);
        std::fflush(stdout);
        last_line = line;
      }
    } else if (p.stage != last_stage || p.text != last_file) {
      // Off a terminal, a line is printed when the stage or the file changes, and only for the
      // downloading to hashing stages with a file name.
      if (!p.text.empty() && p.stage >= patch::STAGE_DOWNLOADING && p.stage <= patch::STAGE_HASHING) {
        std::printf("%s: %s %s\n", name, patch::ProgressStageName(p.stage), p.text.c_str());
      }
      last_stage = p.stage;
      last_file = p.text;
    }
  }
  worker.join();
  // Clears the bar so that later output starts on an empty line.
  if (terminal && !last_line.empty()) std::printf("\r\033[K");
  return result;
}

int Report(Patcher* engine, const char* what, int result) {
  // Phase results 2 and 3 count as success; 1 is an abort, and anything else prints the engine's
  // status and maps to 10 + state.
  if (result == 0 || result == 2 || result == 3) return 0;
  if (result == 1) {
    std::fprintf(stderr, "%s: aborted\n", what);
    return 1;
  }
  patch::PatcherStatus s;
  patch::Patcher_GetStatus(engine, &s);
  std::fprintf(stderr, "%s failed: state %d (%s)%s%s, category %d, code %d\n", what, s.state,
               patch::PatchStateName(s.state), s.text.empty() ? "" : ": ", s.text.c_str(), s.category, s.code);
  return 10 + s.state;
}

}  // namespace

int main(int argc, char** argv) {
  // No arguments is a usage error written to stderr; --help prints the same text to stdout and
  // succeeds.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string command = argv[1], game, url, key_path, speed = "20";
  std::string positional[2];
  int positional_count = 0;
  int32_t version = 0;
  bool has_version = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as this option's value and exits with 2 when none is left.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ornapatch: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--game") game = value();
    else if (a == "--url") url = value();
    else if (a == "--public-key") key_path = value();
    else if (a == "--speed") speed = value();
    else if (a == "--version") version = std::atoi(value().c_str()), has_version = true;
    else if (positional_count < 2 && a.rfind("--", 0) != 0) positional[positional_count++] = a;
    else {
      // Reached by an unknown option starting with "--", or by a third plain word.
      std::fprintf(stderr, "ornapatch: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (game.empty()) {
    std::fprintf(stderr, "ornapatch: --game is required\n");
    return 2;
  }
  std::string key;
  // The key file is not required here; when one is named, an unreadable or empty file is a usage
  // error.
  if (!key_path.empty()) {
    std::ifstream in(key_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    key = s.str();
    if (key.empty()) {
      std::fprintf(stderr, "ornapatch: cannot read %s\n", key_path.c_str());
      return 2;
    }
  }
  Patcher* engine = patch::Patcher_Create(&url, &game, nullptr, nullptr);
  if (engine == nullptr) {
    std::fprintf(stderr, "ornapatch: the engine cannot be created for %s\n", game.c_str());
    return 10 + patch::PATCH_STATE_INTERNAL;
  }
  {
    std::lock_guard<std::mutex> lock(g_engine_mu);
    g_engine = engine;
  }
  WatchInterrupts();
  // Destroying the engine removes its catalogue copy and the empty package folders.
  struct Destroy {
    Patcher* engine;
    // g_engine is cleared under the lock before destruction, so the signal thread cannot abort an
    // engine that is being destroyed.
    ~Destroy() {
      {
        std::lock_guard<std::mutex> lock(g_engine_mu);
        g_engine = nullptr;
      }
      patch::Patcher_Destroy(engine);
    }
  } destroy{engine};

  if (command == "get-setting" || command == "set-setting") {
    // get-setting needs KEY and set-setting needs KEY and VALUE; VALUE is read with atoi, so
    // non-numeric text becomes 0.
    if (positional_count < (command == "get-setting" ? 1 : 2)) {
      std::fprintf(stderr, "ornapatch: %s needs KEY%s\n", command.c_str(), command == "set-setting" ? " VALUE" : "");
      return 2;
    }
    if (patch::IsReservedSetting(positional[0])) {
      std::fprintf(stderr, "ornapatch: %s is reserved\n", positional[0].c_str());
      return 2;
    }
    if (command == "set-setting") {
      // A failed store is passed to Report as -1 so that the engine's status is printed.
      return Report(engine, "set-setting",
                    patch::Patcher_SetSetting(engine, &positional[0], std::atoi(positional[1].c_str())) == 0 ? 0 : -1);
    }
    int32_t value = 0;
    int rc = patch::Patcher_GetSetting(engine, &positional[0], &value, nullptr);
    if (rc != 0) return Report(engine, "get-setting", -1);
    std::printf("%d\n", value);
    return 0;
  }

  auto check = [&] {
    return patch::Patcher_CheckVersion(engine, reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr,
                                       nullptr);
  };
  int rc = RunPhase(engine, "check", check);
  // Result 4, no installation record, turns an update into a repair so that the record is rebuilt
  // from the disk first.
  if (rc == 4 && (command == "update" || command == "repair")) {
    std::printf("no installation record in %s: checking what is on disk\n", game.c_str());
    command = "repair";
  }
  if (command == "check") {
    if (rc < 1 || rc > 6) return Report(engine, "check", rc);
    int32_t installed = 0, server = 0;
    patch::Patcher_GetServerVersion(engine, &server);
    bool have = patch::Patcher_GetLocalVersion(engine, &installed) == 0;
    const char* words[] = {"", "aborted", "up to date", "a patch is needed", "no installation record",
                           "a patch is needed but the folder is not writable", "a required runtime is missing"};
    std::printf("%s (installed %s, published %d)\n", words[rc], have ? std::to_string(installed).c_str() : "-",
                server);
    // Up to date gives 0, aborted gives 1, and every other result from 3 to 6 gives 3.
    return rc == 2 ? 0 : rc == 1 ? 1 : 3;
  }
  // Aborts, negative results, an unwritable folder and a missing runtime stop here, with 5 and 6
  // passed as -1 so the status is printed; results 2, 3 and 4 go on.
  if (rc < 0 || rc == 1 || rc == 5 || rc == 6) return Report(engine, "check", rc < 0 || rc == 1 ? rc : -1);

  auto started = std::chrono::steady_clock::now();
  int64_t downloaded = 0, planned = 0;
  // Sums each phase's final byte counters for the closing summary; the second check in repair
  // calls RunPhase directly, so its bytes are not counted.
  auto phase = [&](const char* name, const std::function<int()>& body) {
    int r = RunPhase(engine, name, body);
    patch::PatcherProgress p;
    patch::Patcher_GetProgress(engine, &p);
    downloaded += p.downloaded_bytes;
    planned += p.planned_bytes;
    return r;
  };
  if (command == "repair") {
    // After the integrity pass the version is checked again, and control then falls through to
    // update and verify.
    rc = phase("integrity", [&] { return patch::Patcher_CheckFiles(engine); });
    if (rc != 0) return Report(engine, "integrity check", rc);
    rc = RunPhase(engine, "check", check);
    if (rc < 0 || rc == 1) return Report(engine, "check", rc);
    command = "update";
  }
  if (command == "update") {
    rc = phase("update", [&] { return patch::Patcher_Update(engine, has_version ? &version : nullptr); });
    if (rc != 0) return Report(engine, "update", rc);
    // An update is followed by verify and the protected-file check, in that order.
    command = "verify";
  }
  if (command == "verify") {
    rc = phase("verify", [&] { return patch::Patcher_VerifyInstalled(engine); });
    if (rc != 0) return Report(engine, "verify", rc);
    rc = phase("protect", [&] { return patch::Patcher_VerifyProtected(engine); });
    if (rc != 0) return Report(engine, "protected files", rc);
  } else if (command == "background") {
    rc = phase("background", [&] {
      // The speed text is read with atoi, so non-numeric text becomes 0.
      return patch::Patcher_BackgroundDownload(engine, static_cast<uint32_t>(std::atoi(speed.c_str())));
    });
    if (rc != 0) return Report(engine, "background download", rc);
  } else {
    std::fprintf(stderr, "ornapatch: unknown command %s\n\n%s", command.c_str(), kUsage);
    return 2;
  }
  int32_t installed = 0;
  patch::Patcher_GetLocalVersion(engine, &installed);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("done: version %d installed in %.1f s; downloaded %s (packages planned: %s; the rest is the "
              "catalogue)\n",
              installed, seconds, Human(static_cast<double>(downloaded)).c_str(),
              Human(static_cast<double>(planned)).c_str());
  return 0;
}
