// System and display information for the page: what the machine is, collected from the machine
// readers of platform/system_sources.h, and the JSON texts the page receives.
//
// Linux stand-ins: local disk file systems take the place of fixed drives and get drive letters
// in order, "C" for the file system at "/" and "D", "E", ... for the others in mount order (at
// most 24); the kernel release takes the place of the Windows version; the display adapter is
// the first one of /sys/class/drm (or the first PCI display device), named by the PCI id
// database. Any thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system_sources.h"

namespace diagnostics {

struct Drive {
  char letter = 'C';
  uint64_t free_bytes = 0;
};

struct SystemInfo {
  std::string processorName;
  std::string processorVendor;
  uint32_t processorSpeed = 0;  // MHz
  uint32_t processorCount = 0;
  uint64_t totalMemory = 0;     // bytes
  uint32_t osVersion = 0;       // major | minor << 8 | build << 16
  std::vector<Drive> drives;
  std::vector<std::string> macAddresses;  // upper-case hexadecimal, at most 8 bytes each
};

struct DisplayInfo {
  std::string description;    // vendor and device names ("NVIDIA Corporation GP106 [...]")
  std::string manufacturer;   // vendor name
  std::string chipType;       // device name
  std::string displayMemory;  // "256 MB"; empty when unknown
  std::string driverName;     // kernel driver
  std::string driverVersion;  // its module version, else the kernel release
  std::string ddiVersion;     // no Linux counterpart: always empty
};

// Fill the records from the sources. Collection succeeded when processorName (description) is
// not empty.
SystemInfo CollectSystemInfo(const platform::SystemSources& sources);
DisplayInfo CollectDisplayInfo(const platform::SystemSources& sources);

// The page's JSON texts: compact, keys sorted, UTF-8. With result false only {"result":false}.
std::string SystemInfoJson(const SystemInfo& info, bool result);
std::string DisplayInfoJson(const DisplayInfo& info, bool result);

}  // namespace diagnostics
