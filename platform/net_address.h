// IPv4 address texts as the launcher reads them.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The dotted IPv4 forms of inet_addr (a.b.c.d, a.b.c, a.b, a; parts in decimal, octal or hex) as
// a number in host byte order; text that is not an address gives 0xFFFFFFFF.
uint32_t ParseIpv4HostOrder(const std::string& text);

}  // namespace platform
