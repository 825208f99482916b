/*
 * Turns platform::SystemSources readings into SystemInfo and DisplayInfo records and renders each
 * record as one-line JSON for the page. CollectSystemInfo copies processor, memory and OS values,
 * gives local volumes drive letters from C upward and writes network addresses as upper-case hex.
 * CollectDisplayInfo names the display adapter and uses hexadecimal PCI ids where a name is
 * missing. The JSON functions write the fields only when result is true, and nothing is kept
 * between calls.
 */
#include "launcher_web/diagnostics/system_info.h"

#include <json/json.h>

#include <cstdio>

namespace diagnostics {
namespace {

// Gives four lower-case hex digits, zero-padded: 0x1a gives "001a". The 8-byte buffer holds the
// largest value, "ffff", with its terminator.
std::string HexId(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04x", id);
  return text;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;  // names stay UTF-8, not \u escapes
  return Json::writeString(writer, value);
}

}  // namespace

SystemInfo CollectSystemInfo(const platform::SystemSources& sources) {
  SystemInfo info;
  platform::CpuInfo cpu = sources.ReadCpu();
  info.processorName = cpu.name;
  info.processorVendor = cpu.vendor;
  info.processorSpeed = cpu.mhz;
  info.processorCount = cpu.count;
  info.totalMemory = sources.ReadTotalMemory();
  info.osVersion = sources.ReadOsVersion().Packed();
  // Letters run from C upward. Once Z has been given the loop stops, so at most 24 volumes are
  // listed and any further ones are dropped.
  char letter = 'C';
  for (const platform::LocalVolume& volume : sources.ReadLocalVolumes()) {
    if (letter > 'Z') break;
    info.drives.push_back(Drive{letter++, volume.free_bytes});
  }
  for (const platform::NetworkInterface& item : sources.ReadNetworkInterfaces()) {
    std::string text;
    // Only the first 8 address bytes are used, two upper-case digits each: bytes 00 1a 2b give
    // "001A2B". An interface with an empty address adds nothing.
    for (size_t i = 0; i < item.address.size() && i < 8; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof(digits), "%02X", item.address[i]);
      text += digits;
    }
    if (!text.empty()) info.macAddresses.push_back(text);
  }
  return info;
}

DisplayInfo CollectDisplayInfo(const platform::SystemSources& sources) {
  DisplayInfo info;
  platform::DisplayAdapter adapter;
  if (!sources.ReadDisplayAdapter(&adapter)) return info;
  // Numbers stand in for names the database does not know, as lspci does.
  info.manufacturer = !adapter.vendor_name.empty() ? adapter.vendor_name : HexId(adapter.vendor_id);
  // Without a device name the chip type is "vendor:device" in hex, so ids 0x1a and 0x2 give
  // "001a:0002". The description reuses it unless both names are known.
  info.chipType = !adapter.device_name.empty() ? adapter.device_name
                                               : HexId(adapter.vendor_id) + ":" + HexId(adapter.device_id);
  info.description = !adapter.vendor_name.empty() && !adapter.device_name.empty()
                         ? adapter.vendor_name + " " + adapter.device_name
                         : info.chipType;
  // Shifting by 20 gives whole mebibytes, truncated: 268435456 bytes gives "256 MB", and any
  // amount under 1 MiB gives "0 MB".
  if (adapter.memory_bytes > 0) info.displayMemory = std::to_string(adapter.memory_bytes >> 20) + " MB";
  info.driverName = adapter.driver;
  info.driverVersion = adapter.driver_version;
  return info;
}

std::string SystemInfoJson(const SystemInfo& info, bool result) {
  Json::Value root(Json::objectValue);
  root["result"] = result;
  if (result) {
    root["processor_name"] = info.processorName;
    root["processor_vendor"] = info.processorVendor;
    root["processor_speed"] = Json::UInt(info.processorSpeed);
    root["num_of_processors"] = Json::UInt(info.processorCount);
    root["total_memory"] = Json::UInt64(info.totalMemory);
    root["os_version"] = Json::UInt(info.osVersion);
    Json::Value drives(Json::arrayValue);
    for (const Drive& drive : info.drives) {
      Json::Value item(Json::objectValue);
      item["drive"] = std::string(1, drive.letter);
      // free_size is a signed 64-bit JSON integer, so larger counts are clamped to INT64_MAX
      // instead of wrapping negative.
      item["free_size"] = Json::Int64(drive.free_bytes > INT64_MAX ? INT64_MAX : drive.free_bytes);
      drives.append(item);
    }
    root["dirve_info"] = drives;  // the page reads this spelling
    Json::Value macs(Json::arrayValue);
    for (const std::string& mac : info.macAddresses) macs.append(mac);
    root["mac_address"] = macs;
  }
  return Compact(root);
}

std::string DisplayInfoJson(const DisplayInfo& info, bool result) {
  Json::Value root(Json::objectValue);
  root["result"] = result;
  if (result) {
    root["description"] = info.description;
    root["manufacturer"] = info.manufacturer;
    root["chip_type"] = info.chipType;
    root["display_memory"] = info.displayMemory;
    root["driver_name"] = info.driverName;
    root["driver_version"] = info.driverVersion;
    root["ddi_version"] = info.ddiVersion;
  }
  return Compact(root);
}

}  // namespace diagnostics
