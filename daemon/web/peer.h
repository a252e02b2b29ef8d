// The address that the web room's per-client bounds count by: an IPv4
// address as it is, an IPv6 one by its /64, which one host may fill with
// as many addresses as it likes.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace karveld::web {

// "192.0.2.7", "2001:db8:1:2::/64"; an IPv4-mapped IPv6 address as IPv4.
std::string peer_key(const boost::asio::ip::address &address);

} // namespace karveld::web
