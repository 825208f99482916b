/*
 * Reads facts about a machine (processor, memory, kernel release, local disk volumes, network
 * interfaces, default route, display adapter and system locale) from text files, each path passing
 * through PathOf so a fake tree can stand in for "/". Small helpers in the unnamed namespace do
 * the reading, trimming, line and field splitting and number parsing that every reader shares, so
 * an unreadable or odd source degrades to empty text or zero rather than an error. The display
 * adapter reader also drives libpci, limited to the id database under the root, to turn ids into
 * names. The machine's own system calls (uname, the locale environment) are used only when the
 * root is the machine itself.
 */
#include "platform/system_sources.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "platform/file.h"

extern "C" {
#include <pci/pci.h>
}

namespace platform {
namespace {

// Sources are small text files; anything bigger than this is not one of them.
constexpr size_t kMaxSourceBytes = 8 << 20;

// Returns empty both when the file cannot be opened and when it grows past kMaxSourceBytes, so
// callers cannot tell an oversized source from a missing one.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buffer[4096];
  // read() reports failure on the short last chunk, but gcount() still holds its bytes, so the
  // second test appends that tail before the loop ends.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxSourceBytes) return {};
  }
  return text;
}

// Strips blanks, tabs and line ends from both sides: " 42\n" gives "42"; text that is all blanks
// gives an empty view.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// The whole file trimmed, which suits sysfs and procfs files that hold one value and a trailing
// newline.
std::string ReadLine(const std::string& path) { return std::string(Trim(ReadText(path))); }

// Unsigned number with automatic base ("0x10de" or "42"); false for anything else.
bool ParseNumber(std::string_view text, uint64_t* value) {
  // Base 0 lets strtoull pick the base from the prefix: "0x10de" is 4318, "42" is 42, and a
  // leading zero means octal, so "010" is 8.
  text = Trim(text);
  if (text.empty()) return false;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(copy.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the value, so a leading '-' is rejected here; trailing
  // text ("42 kB") and overflow (errno ERANGE) also fail.
  if (errno != 0 || end == copy.c_str() || *end != '\0' || copy[0] == '-') return false;
  *value = parsed;
  return true;
}

uint64_t NumberOr(std::string_view text, uint64_t fallback) {
  uint64_t value = 0;
  return ParseNumber(text, &value) ? value : fallback;
}

// A trailing newline adds no empty last line, while "a\n\nb" gives "a", "", "b"; empty text gives
// no lines.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Fields are separated by runs of spaces or tabs only; leading and trailing blanks yield no empty
// fields.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The mount table escapes blanks and backslashes in paths as octal ("\040").
std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit is limited to 0-3 so the value fits a byte (at most 3*64+7*8+7 = 255);
    // "\040" becomes 4*8 = 32, a space. A backslash without three such digits is copied as is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool IsDiskFileSystem(std::string_view type) {
  static const char* const kTypes[] = {"ext2",  "ext3",    "ext4", "xfs",     "btrfs", "f2fs",
                                       "jfs",   "reiserfs", "vfat", "exfat",   "ntfs",  "ntfs3",
                                       "fuseblk", "zfs",   "hfsplus", "nilfs2", "bcachefs", "udf"};
  for (const char* known : kTypes) {
    if (type == known) return true;
  }
  return false;
}

// The base name of a partition's whole disk: "sda1" -> "sda", "nvme0n1p2" -> "nvme0n1".
std::string ParentBlockDevice(const std::string& name) {
  // Trace of "nvme0n1p2": the trailing "2" is stripped, leaving end at 'p'; 'p' follows the digit
  // '1', so it goes too, giving "nvme0n1". "sda1" loses only the "1".
  size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  // A name without trailing digits ("sda") or made only of digits has no parent, and the empty
  // result tells the caller so.
  if (end == name.size() || end == 0) return {};
  if (name[end - 1] == 'p' && end >= 2 && name[end - 2] >= '0' && name[end - 2] <= '9') --end;
  return name.substr(0, end);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a symbolic link points to, last element only ("../../bus/pci/drivers/i915" -> "i915").
std::string LinkTargetName(const std::string& path) {
  char target[4096];
  // readlink does not end the text with a zero byte, so one byte is kept free for it; a failed or
  // empty read gives an empty name.
  ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  return BaseName(target);
}

// Value of a key in the shell-variable files /etc/default/locale and /etc/locale.conf.
std::string ShellVariable(const std::string& text, std::string_view name) {
  std::string value;
  for (std::string_view line : SplitLines(text)) {
    line = Trim(line);
    // "export LANG=ko_KR.UTF-8" is read as "LANG=ko_KR.UTF-8".
    if (line.substr(0, 7) == "export ") line = Trim(line.substr(7));
    // The '=' must follow the name directly, so a search for LANG does not match a LANGUAGE= line.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != '=') {
      continue;
    }
    std::string_view v = Trim(line.substr(name.size() + 1));
    // Quotes are stripped only when both ends carry the same kind: "\"ko_KR.UTF-8\"" gives
    // ko_KR.UTF-8.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    value = std::string(v);  // the last assignment wins, as in the shell
  }
  return value;
}

// A quoted value of a keyword inside one category of a glibc locale source ("int_prefix "82"").
// Follows "copy" of that category to other locale sources, a few levels deep.
std::string LocaleSourceValue(const SystemSources& sources, const std::string& locale,
                              std::string_view category, std::string_view keyword, int depth = 0) {
  // Refusing '/' keeps the locale name a single file inside the locales folder; the depth cap
  // stops copy chains after five files, including loops of copy.
  if (depth > 4 || locale.empty() || locale.find('/') != std::string::npos) return {};
  std::string text = ReadText(sources.PathOf("/usr/share/i18n/locales/" + locale));
  bool inside = false;
  std::string copy_of;
  for (std::string_view line : SplitLines(text)) {
    line = Trim(line);
    if (!inside) {
      // A category opens on a line that is exactly its name (such as "LC_TELEPHONE") and ends at
      // its "END " line; lines outside it are ignored.
      inside = line == category;
      continue;
    }
    if (line.substr(0, 4) == "END ") break;
    std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 2) continue;
    std::string_view value = fields[1];
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // The keyword returns as soon as it is seen, so a copy line is followed only when the category
    // ends without the keyword.
    if (fields[0] == keyword) return std::string(value);
    if (fields[0] == "copy") copy_of = std::string(value);
  }
  if (!copy_of.empty()) return LocaleSourceValue(sources, copy_of, category, keyword, depth + 1);
  return {};
}

// The English name of a two- or three-letter ISO 639 code from the iso-codes table (one JSON
// member per line in the files Debian ships).
std::string LanguageName(const SystemSources& sources, const std::string& code) {
  if (code.size() < 2 || code.size() > 3) return {};
  // A two-letter code such as "ko" is looked up as "alpha_2": "ko"; a three-letter code under
  // alpha_3. The 639-2 table is tried before the 639-3 one.
  std::string key = code.size() == 2 ? "\"alpha_2\": \"" + code + "\"" : "\"alpha_3\": \"" + code + "\"";
  for (const char* table : {"/usr/share/iso-codes/json/iso_639-2.json",
                            "/usr/share/iso-codes/json/iso_639-3.json"}) {
    std::string text = ReadText(sources.PathOf(table));
    size_t at = text.find(key);
    if (at == std::string::npos) continue;
    // The entry is bounded by the nearest '{' before the code and the first '}' after it, so the
    // name is taken from the same JSON object.
    size_t begin = text.rfind('{', at);
    size_t end = text.find('}', at);
    if (begin == std::string::npos || end == std::string::npos) continue;
    std::string_view entry(text.data() + begin, end - begin);
    size_t name = entry.find("\"name\": \"");
    if (name == std::string_view::npos) continue;
    // Skips the nine characters of "\"name\": \"" to land on the first character of the name.
    name += 9;
    size_t close = entry.find('"', name);
    if (close == std::string_view::npos) continue;
    return std::string(entry.substr(name, close - name));
  }
  return {};
}

// libpci reports through these; without pci_init they stay null, so they are set here. Its only
// error while looking up names is running out of memory, which ends the process like any other.
void PciQuiet(char*, ...) {}
// libpci calls its error hook with no way to return control, so the hook must not return; abort
// ends the process.
__attribute__((noreturn)) void PciError(char*, ...) { std::abort(); }

uint16_t ArchitectureOf(std::string_view machine) {
  if (machine == "x86_64") return kArchitectureAmd64;
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return kArchitectureIntel;
  }
  // Tested before the "arm" prefix, since "arm64" starts with "arm" and would otherwise be taken
  // as 32-bit.
  if (machine == "aarch64" || machine == "arm64") return kArchitectureArm64;
  if (machine.substr(0, 3) == "arm") return kArchitectureArm;
  return kArchitectureUnknown;
}

}  // namespace

// Each part is capped before shifting so it cannot spill into its neighbour: 6.1.0 packs to
// 0x00000106, and a build of 40000 is stored as 0x7FFF.
uint32_t OsVersion::Packed() const {
  return (std::min<uint32_t>(major, 0xFF)) | (std::min<uint32_t>(minor, 0xFF) << 8) |
         (std::min<uint32_t>(build, 0x7FFF) << 16);
}

// Trailing slashes are dropped, so "/" and "" both become the empty root of the machine itself and
// "/tmp/fake/" becomes "/tmp/fake".
SystemSources::SystemSources(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string SystemSources::PathOf(std::string_view absolute) const {
  std::string path = root_;
  // A path without a leading '/' still gets one: with root "/tmp/fake", "proc/cpuinfo" and
  // "/proc/cpuinfo" both give "/tmp/fake/proc/cpuinfo".
  if (absolute.empty() || absolute.front() != '/') path.push_back('/');
  path.append(absolute);
  return path;
}

CpuInfo SystemSources::ReadCpu() const {
  CpuInfo cpu;
  std::string text = ReadText(PathOf("/proc/cpuinfo"));
  bool first = true;  // the fields of the first processor describe the machine
  bool seen_processor = false;
  uint64_t family = 0, model = 0, stepping = 0, arm_variant = 0, arm_revision = 0;
  bool x86 = false;
  for (std::string_view line : SplitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    // Only a "processor" line with a number counts a processor; the number itself is not used. The
    // second such line ends the first processor's block, so later blocks only add to the count.
    if (key == "processor") {
      // ARM kernels of old also wrote "Processor : ARMv7 ..." as the name; that has no digits.
      uint64_t index = 0;
      if (ParseNumber(value, &index)) {
        ++cpu.count;
        if (seen_processor) first = false;
        seen_processor = true;
        continue;
      }
    }
    if (!first) continue;
    // "model name" always replaces the name; "Processor" and "Hardware" fill it only while it is
    // still empty, so the first of them seen wins.
    if (key == "model name" || key == "Processor" || (key == "Hardware" && cpu.name.empty())) {
      if (cpu.name.empty() || key == "model name") cpu.name = std::string(value);
    } else if (key == "vendor_id") {
      cpu.vendor = std::string(value);
      x86 = true;
    } else if (key == "CPU implementer" && cpu.vendor.empty()) {
      cpu.vendor = std::string(value);
    } else if (key == "cpu MHz") {
      // "2400.004" rounds to 2400; text that is not a number gives 0, which sends the reader to
      // cpufreq below.
      cpu.mhz = static_cast<uint32_t>(std::strtod(std::string(value).c_str(), nullptr) + 0.5);
    } else if (key == "cpu family") {
      family = NumberOr(value, 0);
    } else if (key == "model") {
      model = NumberOr(value, 0);
    } else if (key == "stepping") {
      stepping = NumberOr(value, 0);
    } else if (key == "CPU architecture") {
      family = NumberOr(value, 0);
    } else if (key == "CPU variant") {
      arm_variant = NumberOr(value, 0);
    } else if (key == "CPU revision") {
      arm_revision = NumberOr(value, 0);
    }
  }
  cpu.level = static_cast<uint16_t>(std::min<uint64_t>(family, 0xFFFF));
  // x86 packs model and stepping, one byte each: model 158, stepping 10 give 0x9E0A. Without a
  // vendor_id line the ARM variant and revision are packed the same way.
  cpu.revision = x86 ? static_cast<uint16_t>((model & 0xFF) << 8 | (stepping & 0xFF))
                     : static_cast<uint16_t>((arm_variant & 0xFF) << 8 | (arm_revision & 0xFF));
  if (cpu.mhz == 0) {
    // cpuinfo_max_freq is in kHz, so 3600000 gives 3600 MHz.
    uint64_t khz = NumberOr(ReadLine(PathOf("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")), 0);
    cpu.mhz = static_cast<uint32_t>(std::min<uint64_t>(khz / 1000, UINT32_MAX));
  }
  std::string machine = ReadLine(PathOf("/proc/sys/kernel/arch"));
  // uname describes the running host, not a fake tree, so it is asked only when the root is the
  // machine itself; the same holds for the other fallbacks below.
  if (machine.empty() && IsMachineItself()) {
    struct utsname names {};
    if (::uname(&names) == 0) machine = names.machine;
  }
  cpu.architecture = ArchitectureOf(machine);
  return cpu;
}

uint64_t SystemSources::ReadTotalMemory() const {
  std::string text = ReadText(PathOf("/proc/meminfo"));
  for (std::string_view line : SplitLines(text)) {
    // A line reads "MemTotal:       16307432 kB"; the fields after the key are the amount and its
    // unit.
    if (line.substr(0, 9) != "MemTotal:") continue;
    std::vector<std::string_view> fields = SplitFields(line.substr(9));
    uint64_t amount = 0;
    if (fields.empty() || !ParseNumber(fields[0], &amount)) return 0;
    uint64_t unit = fields.size() > 1 && fields[1] == "kB" ? 1024 : 1;
    // An amount whose product with the unit would overflow 64 bits reports 0, the same as
    // unreadable.
    if (amount > std::numeric_limits<uint64_t>::max() / unit) return 0;
    return amount * unit;
  }
  return 0;
}

OsVersion SystemSources::ReadOsVersion() const {
  OsVersion os;
  os.system = ReadLine(PathOf("/proc/sys/kernel/ostype"));
  os.release = ReadLine(PathOf("/proc/sys/kernel/osrelease"));
  if (os.release.empty() && IsMachineItself()) {
    struct utsname names {};
    if (::uname(&names) == 0) {
      os.system = names.sysname;
      os.release = names.release;
    }
  }
  // Reads up to three dot-separated numbers from the front: "6.1.0-18-amd64" gives 6, 1, 0,
  // stopping at '-'; "5.15" leaves build at 0. A part that does not start with a digit ends the
  // parsing, and each part saturates at UINT32_MAX.
  uint32_t* parts[] = {&os.major, &os.minor, &os.build};
  size_t i = 0;
  for (uint32_t* part : parts) {
    if (i >= os.release.size() || os.release[i] < '0' || os.release[i] > '9') break;
    uint64_t value = 0;
    while (i < os.release.size() && os.release[i] >= '0' && os.release[i] <= '9') {
      value = std::min<uint64_t>(value * 10 + (os.release[i] - '0'), UINT32_MAX);
      ++i;
    }
    *part = static_cast<uint32_t>(value);
    if (i >= os.release.size() || os.release[i] != '.') break;
    ++i;
  }
  return os;
}

std::vector<LocalVolume> SystemSources::ReadLocalVolumes() const {
  std::vector<LocalVolume> volumes;
  std::set<std::string> devices;
  std::string text = ReadText(PathOf("/proc/self/mounts"));
  for (std::string_view line : SplitLines(text)) {
    std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 3) continue;
    LocalVolume volume;
    volume.device = UnescapeMountField(fields[0]);
    volume.mount_point = UnescapeMountField(fields[1]);
    volume.fs_type = std::string(fields[2]);
    // An overlay mounted at "/" is kept without the type, device and removable checks, so it is
    // counted as the root disk.
    bool container_root = volume.fs_type == "overlay" && volume.mount_point == "/";
    if (!container_root) {
      if (!IsDiskFileSystem(volume.fs_type) || volume.device.substr(0, 5) != "/dev/") continue;
      std::string name = BaseName(volume.device);
      // A partition's own folder may have no "removable" file, in which case the whole disk's
      // folder is asked.
      std::string removable = ReadLine(PathOf("/sys/class/block/" + name + "/removable"));
      if (removable.empty()) {
        std::string parent = ParentBlockDevice(name);
        if (!parent.empty()) removable = ReadLine(PathOf("/sys/class/block/" + parent + "/removable"));
      }
      if (removable == "1") continue;
    }
    // Bind mounts show one device at several places; it is one drive.
    if (!devices.insert(volume.device).second) continue;
    struct statvfs st {};
    if (::statvfs(PathOf(volume.mount_point).c_str(), &st) != 0) continue;
    // f_bavail counts blocks free to unprivileged users; multiplied by the fragment size it gives
    // bytes.
    volume.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    volumes.push_back(std::move(volume));
  }
  // Moves the "/" volume to the front while the rest keep their mount order.
  std::stable_partition(volumes.begin(), volumes.end(),
                        [](const LocalVolume& v) { return v.mount_point == "/"; });
  return volumes;
}

// Two hex digits per byte, separated by single colons: "02:fc" gives {0x02, 0xfc}. A lone digit,
// another separator or a trailing colon gives an empty result; empty text gives no bytes.
std::vector<uint8_t> ParseHardwareAddress(std::string_view text) {
  std::vector<uint8_t> bytes;
  text = Trim(text);
  size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < text.size()) {
    if (i + 1 >= text.size() || hex(text[i]) < 0 || hex(text[i + 1]) < 0) return {};
    bytes.push_back(static_cast<uint8_t>(hex(text[i]) * 16 + hex(text[i + 1])));
    i += 2;
    if (i == text.size()) break;
    if (text[i] != ':') return {};
    ++i;
    if (i == text.size()) return {};
  }
  return bytes;
}

std::vector<NetworkInterface> SystemSources::ReadNetworkInterfaces() const {
  std::vector<NetworkInterface> interfaces;
  std::vector<DirectoryEntry> entries;
  if (!ListDirectory(PathOf("/sys/class/net"), &entries)) return interfaces;
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  for (const DirectoryEntry& entry : entries) {
    std::string folder = PathOf("/sys/class/net/" + entry.name);
    // Plain files in this folder are skipped; only folders describe interfaces.
    if (!GetFileInfo(folder).is_directory) continue;
    NetworkInterface item;
    item.name = entry.name;
    item.type = static_cast<uint32_t>(NumberOr(ReadLine(folder + "/type"), 0));
    item.address = ParseHardwareAddress(ReadLine(folder + "/address"));
    // An all-zero address (as on loopback) counts as none and is cleared; an empty address stays
    // empty.
    if (std::all_of(item.address.begin(), item.address.end(), [](uint8_t b) { return b == 0; })) {
      item.address.clear();
    }
    interfaces.push_back(std::move(item));
  }
  return interfaces;
}

std::string SystemSources::ReadDefaultRouteInterface() const {
  std::string best;
  uint64_t best_metric = std::numeric_limits<uint64_t>::max();
  const std::string text = ReadText(PathOf("/proc/net/route"));
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line names the columns
    // Columns are the interface, destination, gateway, flags, reference count, use, metric and
    // mask; destination and mask both zero mean the default route.
    std::vector<std::string_view> f = SplitFields(lines[i]);
    if (f.size() < 8) continue;
    uint64_t flags = 0, metric = 0;
    // Flags are written in hex without a prefix, so "0x" is added; bit 1 means the route is up.
    bool up = ParseNumber("0x" + std::string(f[3]), &flags) && (flags & 1) != 0;
    if (f[1] != "00000000" || f[7] != "00000000" || !up) continue;
    metric = NumberOr(f[6], 0);
    // Strictly lower replaces, so of routes with equal metric the earliest line wins.
    if (metric < best_metric) {
      best_metric = metric;
      best = std::string(f[0]);
    }
  }
  return best;
}

bool SystemSources::ReadDisplayAdapter(DisplayAdapter* out) const {
  // The PCI device folder of the first display adapter.
  std::string device_folder;
  std::vector<DirectoryEntry> entries;
  if (ListDirectory(PathOf("/sys/class/drm"), &entries)) {
    int best = -1;
    for (const DirectoryEntry& entry : entries) {
      const std::string& n = entry.name;
      // Accepts only "card" followed by digits ("card0", "card12"); connectors and names like
      // "card" alone are skipped.
      if (n.size() < 5 || n.compare(0, 4, "card") != 0 ||
          n.find_first_not_of("0123456789", 4) != std::string::npos) {
        continue;  // connectors ("card0-HDMI-A-1") and render nodes are not adapters
      }
      int index = std::atoi(n.c_str() + 4);
      std::string folder = PathOf("/sys/class/drm/" + n + "/device");
      // The lowest card number wins whatever order the directory lists them in; a card without a
      // vendor file has no PCI device and is passed over.
      if (GetFileInfo(folder + "/vendor").exists && (best < 0 || index < best)) {
        best = index;
        device_folder = folder;
      }
    }
  }
  if (device_folder.empty() && ListDirectory(PathOf("/sys/bus/pci/devices"), &entries)) {
    // Sorting by slot name makes the fallback pick the adapter with the lowest PCI address.
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    for (const DirectoryEntry& entry : entries) {
      std::string folder = PathOf("/sys/bus/pci/devices/" + entry.name);
      // The class file holds a 24-bit code such as "0x030000"; its top byte is the base class, and
      // 3 is the display class.
      if ((NumberOr(ReadLine(folder + "/class"), 0) >> 16) == 0x03) {
        device_folder = folder;
        break;
      }
    }
  }
  if (device_folder.empty()) return false;

  DisplayAdapter adapter;
  adapter.vendor_id = static_cast<uint16_t>(NumberOr(ReadLine(device_folder + "/vendor"), 0));
  adapter.device_id = static_cast<uint16_t>(NumberOr(ReadLine(device_folder + "/device"), 0));
  adapter.subsystem_vendor_id =
      static_cast<uint16_t>(NumberOr(ReadLine(device_folder + "/subsystem_vendor"), 0));
  adapter.subsystem_device_id =
      static_cast<uint16_t>(NumberOr(ReadLine(device_folder + "/subsystem_device"), 0));
  adapter.revision = static_cast<uint8_t>(NumberOr(ReadLine(device_folder + "/revision"), 0));
  // A vendor id of 0 means the vendor file was missing or unreadable, so no adapter is reported
  // even though a folder was found.
  if (adapter.vendor_id == 0) return false;
  // The device folder is a link into the PCI tree named after the slot; a fake tree may make it
  // a plain folder, whose own name is then the slot.
  char resolved[4096];
  if (::realpath(device_folder.c_str(), resolved) != nullptr) adapter.slot = BaseName(resolved);
  adapter.driver = LinkTargetName(device_folder + "/driver");
  if (!adapter.driver.empty()) {
    adapter.driver_version = ReadLine(PathOf("/sys/module/" + adapter.driver + "/version"));
    // The kernel release serves when the module has no version file of its own.
    if (adapter.driver_version.empty()) adapter.driver_version = ReadOsVersion().release;
  }

  adapter.memory_bytes = NumberOr(ReadLine(device_folder + "/mem_info_vram_total"), 0);
  if (adapter.memory_bytes == 0) {
    // "start end flags" per BAR; the largest memory (not I/O) BAR is the frame buffer aperture.
    const std::string resources = ReadText(device_folder + "/resource");
    for (std::string_view line : SplitLines(resources)) {
      std::vector<std::string_view> f = SplitFields(line);
      uint64_t start = 0, end = 0, flags = 0;
      // Example: start 0xe0000000, end 0xefffffff with the memory bit gives 0x10000000 bytes, 256
      // MiB. Unused BARs have end not above start and are skipped.
      if (f.size() < 3 || !ParseNumber(f[0], &start) || !ParseNumber(f[1], &end) ||
          !ParseNumber(f[2], &flags) || end <= start || (flags & 0x200) == 0) {
        continue;  // 0x200 is IORESOURCE_MEM
      }
      adapter.memory_bytes = std::max(adapter.memory_bytes, end - start + 1);
    }
  }

  std::string ids = PathOf("/usr/share/misc/pci.ids");
  // A compressed database is used only when the plain one is absent.
  if (!GetFileInfo(ids).exists && GetFileInfo(ids + ".gz").exists) ids += ".gz";
  if (GetFileInfo(ids).exists) {
    pci_access* access = pci_alloc();
    if (access != nullptr) {
      access->error = PciError;
      access->warning = PciQuiet;
      access->debug = PciQuiet;
      // Only the given database: neither udev's hardware database nor the network, which would
      // describe another machine than the one under the root.
      char* name_copy = ::strdup(ids.c_str());
      // The copy is handed to libpci to free on cleanup, so ids itself is never given to it.
      pci_set_name_list_path(access, name_copy, 1);
      char buffer[512];
      // With NO_NUMBERS an unknown id yields no text rather than the number printed as text,
      // leaving the name field empty.
      const int flags = PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB;
      if (const char* v = pci_lookup_name(access, buffer, sizeof(buffer), flags | PCI_LOOKUP_VENDOR,
                                          adapter.vendor_id)) {
        // Every lookup writes into the same buffer, so each result is copied into its string
        // before the next lookup overwrites it.
        adapter.vendor_name = v;
      }
      if (const char* d = pci_lookup_name(access, buffer, sizeof(buffer), flags | PCI_LOOKUP_DEVICE,
                                          adapter.vendor_id, adapter.device_id)) {
        adapter.device_name = d;
      }
      // A zero subsystem vendor means the board names no subsystem, so that lookup is skipped.
      if (adapter.subsystem_vendor_id != 0) {
        if (const char* s = pci_lookup_name(
                access, buffer, sizeof(buffer), flags | PCI_LOOKUP_SUBSYSTEM | PCI_LOOKUP_DEVICE,
                adapter.vendor_id, adapter.device_id, adapter.subsystem_vendor_id,
                adapter.subsystem_device_id)) {
          adapter.subsystem_name = s;
        }
      }
      pci_cleanup(access);
    }
  }
  *out = std::move(adapter);
  return true;
}

LocaleInfo SystemSources::ReadSystemLocale() const {
  LocaleInfo info;
  // The files are tried before the environment because the environment describes this process, not
  // the system or the fake tree.
  std::string name = ShellVariable(ReadText(PathOf("/etc/default/locale")), "LANG");
  if (name.empty()) name = ShellVariable(ReadText(PathOf("/etc/locale.conf")), "LANG");
  if (name.empty() && IsMachineItself()) {
    // LC_ALL is asked first because it overrides LANG.
    for (const char* variable : {"LC_ALL", "LANG"}) {
      const char* value = std::getenv(variable);
      if (value != nullptr && *value != '\0') {
        name = value;
        break;
      }
    }
  }
  // "C.UTF-8" counts as no locale, like "C" and "POSIX", and leaves every field empty.
  if (name.empty() || name == "C" || name == "POSIX" || name.substr(0, 2) == "C.") return info;
  info.locale = name;
  // "ko_KR.UTF-8@modifier": language "ko", territory "KR".
  std::string base = name.substr(0, name.find_first_of(".@"));
  std::string language = base.substr(0, base.find('_'));
  info.language = LanguageName(*this, language);
  info.country_code = LocaleSourceValue(*this, base, "LC_TELEPHONE", "int_prefix");
  return info;
}

}  // namespace platform
