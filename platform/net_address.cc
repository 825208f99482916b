/*
 * Turns IPv4 text into a host-order number through inet_addr.
 */
#include "platform/net_address.h"

#include <arpa/inet.h>

namespace platform {

uint32_t ParseIpv4HostOrder(const std::string& text) { return ntohl(inet_addr(text.c_str())); }

}  // namespace platform
