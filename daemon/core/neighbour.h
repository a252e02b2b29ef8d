// The hardware address that the host's neighbour table holds for an IPv4
// address (a unit on one of the host's own networks, once it has been
// reached): nothing is sent for it. Linux's table, read through the
// process's own /proc entry, since karveld.service shows no more (ProcSubset=pid).
#pragma once

#include <string>

namespace karveld {

// "00-20-4A-E0-57-57", or "" when the table has no complete entry for ip.
std::string neighbour_mac(const std::string &ip, const std::string &table = "/proc/self/net/arp");

} // namespace karveld
