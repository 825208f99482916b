/*
 * Keeps the page's integer settings in a locked cache and moves them between that cache, the
 * "local.db" database and the page's JSON text. The "get_setting_info" command rereads the
 * database into the cache and sends the cache back as JSON. The "set_setting_info" command parses
 * the JSON, writes it to the database and rereads the database. Every database write ends with a
 * read, so the cache is only ever replaced whole, under mu_, after the database work is done.
 */
#include "launcher_web/settings_store.h"

#include <json/json.h>

#include <memory>
#include <vector>

#include "launcher_web/config_strings.h"
#include "launcher_web/patch/db.h"
#include "launcher_web/patch/patcher_api.h"
#include "platform/paths.h"

namespace launcher {

std::string SettingsJson(const LauncherSettings& settings) {
  Json::Value object(Json::objectValue);
  // std::map gives ascending key order, and an empty indentation gives one line, e.g.
  // {"a":1,"b":2} followed by the line feed.
  for (const auto& [key, value] : settings) object[key] = value;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, object) + "\n";
}

bool ParseSettingsJson(const std::string& text, LauncherSettings* settings) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    return false;
  }
  // The output is cleared only after a successful parse, so a text that is not a JSON object
  // leaves *settings as it was.
  settings->clear();
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& v = root[name];
    if (v.isInt()) (*settings)[name] = v.asInt();  // strings and other kinds are ignored
  }
  return true;
}

void SettingsStore::RegisterCommands(CommandTable& commands) {
  commands.Add("set_setting_info", [this](const std::string& args) { CmdSetSettingInfo(args); });
  commands.Add("get_setting_info", [this](const std::string& args) { CmdGetSettingInfo(args); });
}

std::string SettingsStore::Database() { return platform::JoinPath(shell_.ResolvedGameFolder(), "local.db"); }

void SettingsStore::Read(const std::string& database) {
  LauncherSettings read;
  patch::ClientDB db;
  std::vector<std::string> keys;
  // A database that cannot be opened, or whose key list fails, leaves ok false; DB_NO_ROW counts
  // as an empty list.
  bool ok = db.Open(database, patch::kDBOpenReadOnly) == patch::DB_OK;
  if (ok) {
    int rc = db.ListInfoKeys(&keys);
    ok = rc == patch::DB_OK || rc == patch::DB_NO_ROW;
  }
  // Once ok is false every key is skipped, and a failed GetInfo ends the loop; both cases empty
  // the cache below.
  for (const std::string& key : keys) {
    if (!ok || patch::IsReservedSetting(key)) continue;
    int32_t value = 0;
    if (db.GetInfo(key, &value) != patch::DB_OK) {
      ok = false;
      break;
    }
    read[key] = value;
  }
  if (ok) {
    // emplace adds a build default only when the database holds no value of that name.
    read.emplace("use_bg_download", LoadConfigNumber(kStrUseBgDownload));
    read.emplace("bg_max_speed", LoadConfigNumber(kStrBgMaxSpeed));
  } else {
    read.clear();
  }
  // The lock is taken only for the swap, so Find and snapshot never wait on database reads.
  platform::MutexLock lock(&mu_);
  settings_ = std::move(read);
}

void SettingsStore::Write(const std::string& database, const LauncherSettings& members) {
  {
    // Writers of the database take turns; the readers of the cache wait only for the swap.
    platform::MutexLock lock(&mu_);
    patch::ClientDB db;
    // Open and SetInfo failures are not reported; the Read that follows leaves the cache showing
    // what the database actually holds.
    if (db.Open(database, patch::kDBOpenReadWrite) == patch::DB_OK) {
      for (const auto& [key, value] : members) {
        if (!patch::IsReservedSetting(key)) db.SetInfo(key, value);
      }
    }
  }
  Read(database);
}

// snapshot gives a copy, so members does not alias settings_, which Read replaces.
void SettingsStore::WriteBack(const std::string& database) { Write(database, snapshot()); }

std::optional<int32_t> SettingsStore::Find(const std::string& key) {
  platform::MutexLock lock(&mu_);
  auto it = settings_.find(key);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

bool SettingsStore::empty() {
  platform::MutexLock lock(&mu_);
  return settings_.empty();
}

LauncherSettings SettingsStore::snapshot() {
  platform::MutexLock lock(&mu_);
  return settings_;
}

// The database path is resolved (a page call) before any lock is taken: a command of the page
// inside that call may come back here.
void SettingsStore::CmdSetSettingInfo(const std::string& args) {
  LauncherSettings members;
  if (!ParseSettingsJson(args, &members)) return;
  Write(Database(), members);
}

void SettingsStore::CmdGetSettingInfo(const std::string&) {
  Read(Database());
  // The database is reread first, so the page gets the database's values rather than an older
  // cache.
  shell_.page().SettingInfoResult(SettingsJson(snapshot()));
}

}  // namespace launcher
