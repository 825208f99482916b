// The integer settings of "local.db" that the page reads and writes ("set_setting_info",
// "get_setting_info"), cached for the patch worker.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "launcher_web/subsystem.h"
#include "platform/sync.h"

namespace launcher {

// Integer settings of "local.db" by name, in ascending name order (the page's JSON object).
using LauncherSettings = std::map<std::string, int32_t>;

// The settings as the page receives them: a compact JSON object, members in ascending order,
// followed by a line feed.
std::string SettingsJson(const LauncherSettings& settings);
// Integer members of a JSON object text; false when the text is not a JSON object.
bool ParseSettingsJson(const std::string& text, LauncherSettings* settings);

class SettingsStore : public Subsystem {
 public:
  explicit SettingsStore(ShellServices& shell) : shell_(shell) {}

  void RegisterCommands(CommandTable& commands) override;

  // Any thread: the database path is resolved by the caller on the window thread.
  // Reads the settings of the database into the cache, the build's defaults added for
  // "use_bg_download" and "bg_max_speed"; an unreadable database empties the cache.
  void Read(const std::string& database) EXCLUDES(mu_);
  // Writes members (reserved keys left out) into the database, then reads the cache back from
  // it, so that the cache holds what the database holds.
  void Write(const std::string& database, const LauncherSettings& members) EXCLUDES(mu_);
  // Writes the cache back (after the integrity check rebuilt the database).
  void WriteBack(const std::string& database) EXCLUDES(mu_);
  std::optional<int32_t> Find(const std::string& key) EXCLUDES(mu_);
  bool empty() EXCLUDES(mu_);
  LauncherSettings snapshot() EXCLUDES(mu_);

 private:
  void CmdSetSettingInfo(const std::string& args);
  void CmdGetSettingInfo(const std::string& args);
  // "local.db" of the game folder (window thread; may call the page).
  std::string Database();

  ShellServices& shell_;

  platform::Mutex mu_;
  // guarded by mu_
  LauncherSettings settings_ GUARDED_BY(mu_);
};

}  // namespace launcher
