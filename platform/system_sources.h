// Readers of what the machine is: processor, memory, kernel version, local file systems, network
// hardware addresses, the display adapter and the system language. The diagnostics of the page
// ("system_info", "display_info") and the client environment text of the game log library both
// describe the machine from these.
//
// Every source is a file read under a root folder that stands for "/" (the machine itself by
// default; tests point it at a fake tree). Only the free space of a file system (statvfs on the
// mount point under the root) and, for the machine itself, a few fallbacks (uname, the process's
// locale environment) are not files. Nothing here caches: each call reads its source again.
// Unreadable sources give empty texts and zero numbers, never an error. Any thread; the object
// holds only the root and may be shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Processor architecture codes of the Windows system information call, which the game log
// service expects.
inline constexpr uint16_t kArchitectureIntel = 0;
inline constexpr uint16_t kArchitectureArm = 5;
inline constexpr uint16_t kArchitectureAmd64 = 9;
inline constexpr uint16_t kArchitectureArm64 = 12;
inline constexpr uint16_t kArchitectureUnknown = 0xFFFF;

struct CpuInfo {
  std::string name;    // "model name" (x86), "Processor"/"Hardware" or "model name" (ARM)
  std::string vendor;  // "vendor_id" (x86), "CPU implementer" (ARM), as written
  uint32_t mhz = 0;    // "cpu MHz" rounded, else cpufreq's cpuinfo_max_freq; 0 if neither
  uint32_t count = 0;  // number of "processor" entries in /proc/cpuinfo
  uint16_t architecture = kArchitectureUnknown;  // from the kernel's machine name
  uint16_t level = 0;     // x86: "cpu family"; ARM: "CPU architecture"
  uint16_t revision = 0;  // x86: model << 8 | stepping (the Windows rule); ARM: variant << 8 | revision
};

struct OsVersion {
  std::string system;   // "Linux" (/proc/sys/kernel/ostype)
  std::string release;  // "6.1.0-18-amd64" (/proc/sys/kernel/osrelease)
  uint32_t major = 0, minor = 0, build = 0;  // the first three numbers of the release
  // The Windows GetVersion packing: major in the low byte, minor in the next, the build in the
  // high 16 bits (capped at 0x7FFF, since the top bit there marks a non-NT system).
  uint32_t Packed() const;
};

// A mounted local disk file system (the stand-in for a fixed drive).
struct LocalVolume {
  std::string mount_point;  // as the mount table writes it ("/", "/home")
  std::string device;       // "/dev/sda1"
  std::string fs_type;      // "ext4"
  uint64_t free_bytes = 0;  // available to unprivileged users
};

struct NetworkInterface {
  std::string name;              // "eth0"
  uint32_t type = 0;             // ARPHRD_* of /sys/class/net/NAME/type (1 ether, 772 loopback)
  std::vector<uint8_t> address;  // hardware address bytes; empty for none or all zeros
};

struct DisplayAdapter {
  std::string slot;  // PCI address "0000:01:00.0"
  uint16_t vendor_id = 0, device_id = 0, subsystem_vendor_id = 0, subsystem_device_id = 0;
  uint8_t revision = 0;
  std::string vendor_name;     // from the PCI id database; empty when unknown
  std::string device_name;     // from the PCI id database; empty when unknown
  std::string subsystem_name;  // the board maker's name for it; empty when unknown
  std::string driver;          // bound kernel driver ("i915", "amdgpu"); empty when none
  std::string driver_version;  // the module's version, else the kernel release; empty with no driver
  uint64_t memory_bytes = 0;   // dedicated memory (amdgpu's VRAM total, else the largest memory BAR)
};

struct LocaleInfo {
  std::string locale;        // the system locale name, "ko_KR.UTF-8"; empty when none is set
  std::string language;      // English name of its language ("Korean"); empty when unknown
  std::string country_code;  // international telephone prefix of its territory ("82")
};

class SystemSources {
 public:
  // root: the folder that stands for "/"; "" or "/" is the machine itself.
  explicit SystemSources(std::string root = "");

  // The path of an absolute path of the machine under the root.
  std::string PathOf(std::string_view absolute) const;
  bool IsMachineItself() const { return root_.empty(); }

  CpuInfo ReadCpu() const;
  // MemTotal of /proc/meminfo in bytes; 0 when unreadable.
  uint64_t ReadTotalMemory() const;
  OsVersion ReadOsVersion() const;
  // Local disk file systems from /proc/self/mounts: disk file system types on a block device
  // (and an overlay at "/", a container's root disk), not removable (/sys/class/block), each
  // device once, the file system at "/" first and the others in mount order. A mount point that
  // statvfs cannot read is left out.
  std::vector<LocalVolume> ReadLocalVolumes() const;
  // Every interface of /sys/class/net, in name order.
  std::vector<NetworkInterface> ReadNetworkInterfaces() const;
  // The interface of the IPv4 default route with the lowest metric (/proc/net/route); "" if none.
  std::string ReadDefaultRouteInterface() const;
  // The first display adapter: the lowest-numbered /sys/class/drm/cardN with a PCI device, else
  // the first PCI device of the display class in /sys/bus/pci/devices. Names come from the PCI id
  // database (/usr/share/misc/pci.ids under the root) through libpci. False when there is none.
  bool ReadDisplayAdapter(DisplayAdapter* out) const;
  // The system locale: LANG of /etc/default/locale, else of /etc/locale.conf, else (for the
  // machine itself) the process's LC_ALL or LANG; "C" and "POSIX" count as none. The language
  // name comes from the ISO 639 table of iso-codes, the telephone prefix from the locale's source
  // in /usr/share/i18n/locales.
  LocaleInfo ReadSystemLocale() const;

 private:
  std::string root_;  // without a trailing "/"; empty for the machine itself
};

// Hardware address text of /sys/class/net/NAME/address ("02:fc:00:00:00:01") as bytes; empty for
// malformed text.
std::vector<uint8_t> ParseHardwareAddress(std::string_view text);

}  // namespace platform
