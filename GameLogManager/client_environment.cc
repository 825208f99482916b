#include "GameLogManager/client_environment.h"

#include <cstdio>
#include <cstdlib>

#include "platform/registry.h"

namespace stagelog {
namespace {

// Values longer than the registry buffer of 128 bytes are left out.
constexpr size_t kRegistryBuffer = 128;

std::optional<std::string> RegistryVersion(const char* key) {
  std::string value;
  if (!platform::ReadRegistryString(platform::RegistryRoot::kLocalMachine, key, "Version", &value)) {
    return std::nullopt;
  }
  if (value.size() + 1 > kRegistryBuffer) return std::nullopt;
  return value;
}

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string SystemLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return std::string();
}

}  // namespace

std::optional<std::string> LanguageName(const std::string& locale) {
  static const struct {
    const char* code;
    const char* name;
  } kLanguages[] = {{"ko", "Korean"},     {"en", "English"},   {"ja", "Japanese"},  {"zh", "Chinese"},
                    {"de", "German"},     {"fr", "French"},    {"es", "Spanish"},   {"it", "Italian"},
                    {"pt", "Portuguese"}, {"ru", "Russian"},   {"pl", "Polish"},    {"nl", "Dutch"},
                    {"sv", "Swedish"},    {"tr", "Turkish"},   {"th", "Thai"},      {"vi", "Vietnamese"},
                    {"id", "Indonesian"}, {"ar", "Arabic"},    {"cs", "Czech"},     {"fi", "Finnish"}};
  std::string code = locale.substr(0, locale.find_first_of("_.@"));
  if (code == "C" || code == "POSIX") return std::string("English");
  for (const auto& l : kLanguages) {
    if (code == l.code) return std::string(l.name);
  }
  return std::nullopt;
}

std::optional<std::string> CountryCode(const std::string& locale) {
  static const struct {
    const char* territory;
    const char* code;
  } kCountries[] = {{"US", "1"},  {"CA", "2"},   {"KR", "82"}, {"JP", "81"}, {"CN", "86"}, {"TW", "886"},
                    {"DE", "49"}, {"FR", "33"},  {"GB", "44"}, {"ES", "34"}, {"IT", "39"}, {"BR", "55"},
                    {"PT", "351"}, {"RU", "7"},  {"PL", "48"}, {"NL", "31"}, {"SE", "46"}, {"TR", "90"},
                    {"TH", "66"}, {"VN", "84"},  {"ID", "62"}, {"AU", "61"}, {"CZ", "420"}, {"FI", "358"}};
  if (locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return std::string("1");
  size_t underscore = locale.find('_');
  if (underscore == std::string::npos) return std::nullopt;
  std::string territory = locale.substr(underscore + 1, 2);
  for (const auto& c : kCountries) {
    if (territory == c.territory) return std::string(c.code);
  }
  return std::nullopt;
}

std::string FormatClientEnvironment(const ClientEnvironment& env) {
  char buf[160];
  std::string out = "(&os=";
  if (env.os) {
    std::snprintf(buf, sizeof(buf), "%u,%u,%u,%u", env.os->major, env.os->minor, env.os->build, env.os->platform_id);
    out += buf;
    if (env.os_ex) {
      std::snprintf(buf, sizeof(buf), ";&os_ex=%u,%u,%u,%u", env.os_ex->service_pack_major,
                    env.os_ex->service_pack_minor, env.os_ex->suite_mask, env.os_ex->product_type);
      out += buf;
    }
  }
  out += ";&ie=" + env.ie_version.value_or("");
  out += ";&dx=" + env.dx_version.value_or("");
  out += ";&language=" + env.language.value_or("");
  out += ";&country=" + env.country.value_or("");
  out += ";&cpu=";
  if (env.cpu) {
    std::snprintf(buf, sizeof(buf), "%d,%d,%d,%d", static_cast<int>(env.cpu->architecture),
                  static_cast<int>(env.cpu->count), static_cast<int>(env.cpu->level),
                  static_cast<int>(env.cpu->revision));
    out += buf;
  }
  out += ";&ram=";
  if (env.memory_bytes) {
    uint64_t mib = (*env.memory_bytes + 1048575u) / 1048576u;
    std::snprintf(buf, sizeof(buf), "%d", static_cast<int>(static_cast<uint32_t>(mib)));
    out += buf;
  }
  out += ";" + Trim(env.adapter) + ";)";
  return out;
}

ClientEnvironment ReadClientEnvironment(const std::string& root) {
  (void)root;  // PENDING: os, cpu, memory and adapter from platform/system_sources
  ClientEnvironment env;
  env.ie_version = RegistryVersion("SOFTWARE\\Microsoft\\Internet Explorer");
  env.dx_version = RegistryVersion("SOFTWARE\\Microsoft\\DirectX");
  const std::string locale = SystemLocale();
  env.language = LanguageName(locale);
  env.country = CountryCode(locale);
  return env;
}

}  // namespace stagelog
