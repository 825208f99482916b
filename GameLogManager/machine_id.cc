/*
 * Turns the hardware address of the default-route interface into the 8-character machine id.
 * ReadMachineId finds the route's interface name, matches it among the network interfaces and
 * passes a 6-byte address to EncodeMachineId.
 */
#include "GameLogManager/machine_id.h"

#include "platform/system_sources.h"


namespace stagelog {

std::string EncodeMachineId(const uint8_t a[6]) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3-byte group gives four 6-bit indices, high bits first, so six bytes make exactly 8
  // characters with no padding.
  for (int i = 0; i < 6; i += 3) {
    uint32_t v = static_cast<uint32_t>(a[i]) << 16 | static_cast<uint32_t>(a[i + 1]) << 8 | a[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

std::string ReadMachineId(const std::string& root) {
  const platform::SystemSources machine(root);
  const std::string name = machine.ReadDefaultRouteInterface();
  if (name.empty()) return std::string();
  for (const platform::NetworkInterface& nic : machine.ReadNetworkInterfaces()) {
    // A matching interface whose address is not 6 bytes is skipped.
    if (nic.name == name && nic.address.size() == 6) return EncodeMachineId(nic.address.data());
  }
  return std::string();
}

}  // namespace stagelog
