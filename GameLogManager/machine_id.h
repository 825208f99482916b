// The machine id of the game log: the hardware address of the network interface of the default
// route, base64-encoded in exactly 8 characters. Read under a root folder so tests can point it at
// a fake tree.
#pragma once

#include <cstdint>
#include <string>

namespace stagelog {

// Standard base64 of the six bytes, without padding (8 characters).
std::string EncodeMachineId(const uint8_t address[6]);

// Empty when the routing table, the default route or the interface's address cannot be read.
std::string ReadMachineId(const std::string& root);

}  // namespace stagelog
