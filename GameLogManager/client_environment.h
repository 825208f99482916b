// The client environment string: one line describing the player's machine, sent after the game
// code as the agent text of every report. "(" eight ";"-terminated parts ")": operating system,
// browser engine, graphics stack, language, country, processor, memory, display adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/system_sources.h"

namespace stagelog {

// What was read from the machine; a missing value leaves its part with the key alone.
struct ClientEnvironment {
  struct Version {
    uint32_t major = 0, minor = 0, build = 0, platform_id = 0;
  };
  struct VersionEx {
    uint32_t service_pack_major = 0, service_pack_minor = 0, suite_mask = 0;
    uint8_t product_type = 0;
  };
  struct Processor {
    uint32_t architecture = 0, count = 0, level = 0, revision = 0;
  };
  std::optional<Version> os;
  std::optional<VersionEx> os_ex;     // written only together with os
  std::optional<std::string> ie_version;
  std::optional<std::string> dx_version;
  std::optional<std::string> language;  // English name of the system language
  std::optional<std::string> country;   // country code (international dialling code)
  std::optional<Processor> cpu;
  std::optional<uint64_t> memory_bytes;
  std::string adapter;                  // display adapter description
};

std::string FormatClientEnvironment(const ClientEnvironment& env);

// Reads the machine: the machine-wide registry file for the two "Version" values and the system
// readers under root ("" is the machine itself) for the rest.
ClientEnvironment ReadClientEnvironment(const std::string& root);

// The adapter part: "vendor device" (or the PCI ids when the names are unknown), then
// ", driver(VERSION)" with the driver version's first four numbers packed 16 bits each in
// upper-case hexadecimal, as the graphics stack's driver version is written.
std::string AdapterDescription(const platform::DisplayAdapter& adapter);

}  // namespace stagelog
