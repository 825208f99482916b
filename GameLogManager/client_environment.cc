/*
 * Builds the client environment text that follows the game code in the agent string.
 * ReadClientEnvironment gathers the operating system version, two registry "Version" values, the
 * system locale, the processor, total memory and the display adapter, keeping each only when its
 * reader produced something. FormatClientEnvironment then renders that struct in a fixed order,
 * writing the key alone for any missing value. AdapterDescription supplies the adapter part, using
 * names or PCI ids followed by a packed driver version.
 */
#include "GameLogManager/client_environment.h"

#include <cstdio>
#include <cstdlib>

#include "platform/registry.h"

namespace stagelog {
namespace {

// Values longer than the registry buffer of 128 bytes are left out.
constexpr size_t kRegistryBuffer = 128;

// Returns nullopt when the value cannot be read, or when the value plus its terminator would not
// fit the 128-byte buffer. A 127-character value is kept; a 128-character one is dropped.
std::optional<std::string> RegistryVersion(const char* key) {
  std::string value;
  if (!platform::ReadRegistryString(platform::RegistryRoot::kLocalMachine, key, "Version", &value)) {
    return std::nullopt;
  }
  if (value.size() + 1 > kRegistryBuffer) return std::nullopt;
  return value;
}

// Returns an empty string when the text is all blanks. For example, "  ab \n" gives b = 2 and last
// = 3, so substr(2, 2) yields "ab".
std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

// The order of the parts is fixed, and each is ";"-terminated. A missing optional still writes its
// key, so an empty environment gives "(&os=;&ie=;&dx=;&language=;&country=;&cpu=;&ram=;;)".
std::string FormatClientEnvironment(const ClientEnvironment& env) {
  char buf[160];
  std::string out = "(&os=";
  if (env.os) {
    std::snprintf(buf, sizeof(buf), "%u,%u,%u,%u", env.os->major, env.os->minor, env.os->build, env.os->platform_id);
    out += buf;
    // os_ex is only looked at inside the os branch, so it is never written without os.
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
    // Rounds up to whole MiB: 1048576 bytes give 1, and 1048577 give 2. The count is then cut to
    // 32 bits and printed as a signed int.
    uint64_t mib = (*env.memory_bytes + 1048575u) / 1048576u;
    std::snprintf(buf, sizeof(buf), "%d", static_cast<int>(static_cast<uint32_t>(mib)));
    out += buf;
  }
  // The adapter part has no key; it sits between the last ";" and the closing ";)".
  out += ";" + Trim(env.adapter) + ";)";
  return out;
}

std::string AdapterDescription(const platform::DisplayAdapter& adapter) {
  std::string text;
  // Joining the names and then trimming keeps a missing vendor or device name from leaving a stray
  // space.
  if (!adapter.vendor_name.empty() || !adapter.device_name.empty()) {
    text = Trim(adapter.vendor_name + " " + adapter.device_name);
  } else {
    char ids[32];
    std::snprintf(ids, sizeof(ids), "PCI %04x:%04x", adapter.vendor_id, adapter.device_id);
    text = ids;
  }
  // The driver version is appended only when a driver name is known.
  if (!adapter.driver.empty()) {
    uint64_t packed = 0;
    int fields = 0;
    const char* p = adapter.driver_version.c_str();
    // Each run of digits fills one 16-bit field, the first run taking the top bits; other
    // characters only separate runs, and missing fields stay zero. For example, "31.0.15.3179"
    // packs 0x1F, 0, 0xF and 0xC6B into "(1F0000000F0C6B)".
    while (fields < 4 && *p != '\0') {
      if (*p >= '0' && *p <= '9') {
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 10);
        packed |= static_cast<uint64_t>(v & 0xFFFF) << (16 * (3 - fields));
        ++fields;
        p = end;
      } else {
        ++p;
      }
    }
    char version[40];
    std::snprintf(version, sizeof(version), "(%llX)", static_cast<unsigned long long>(packed));
    text += ", " + adapter.driver + version;
  }
  return text;
}

// Nothing here sets os_ex, so the formatted text never carries "&os_ex=". Values that come back
// empty or zero leave their optional unset.
ClientEnvironment ReadClientEnvironment(const std::string& root) {
  const platform::SystemSources machine(root);
  ClientEnvironment env;
  platform::OsVersion os = machine.ReadOsVersion();
  if (!os.release.empty()) {
    // The platform id of the NT family, the only one the log service knows for current systems;
    // there is no service pack, suite or product type to report, so "&os_ex=" is left out.
    env.os = ClientEnvironment::Version{os.major, os.minor, os.build, 2};
  }
  env.ie_version = RegistryVersion("SOFTWARE\\Microsoft\\Internet Explorer");
  env.dx_version = RegistryVersion("SOFTWARE\\Microsoft\\DirectX");
  platform::LocaleInfo locale = machine.ReadSystemLocale();
  if (!locale.language.empty()) env.language = locale.language;
  if (!locale.country_code.empty()) env.country = locale.country_code;
  platform::CpuInfo cpu = machine.ReadCpu();
  // A zero processor count counts as unread, and the whole cpu part is then left empty.
  if (cpu.count > 0) env.cpu = ClientEnvironment::Processor{cpu.architecture, cpu.count, cpu.level, cpu.revision};
  if (uint64_t memory = machine.ReadTotalMemory(); memory > 0) env.memory_bytes = memory;
  platform::DisplayAdapter adapter;
  // When the adapter cannot be read, env.adapter stays empty and the text ends in ";;)".
  if (machine.ReadDisplayAdapter(&adapter)) env.adapter = AdapterDescription(adapter);
  return env;
}

}  // namespace stagelog
