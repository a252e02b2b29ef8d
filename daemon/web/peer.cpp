#include "peer.h"

namespace karveld::web {

std::string peer_key(const boost::asio::ip::address &address) {
    if (address.is_v4()) return address.to_string();
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    // Loopback is one host however it is spelt.
    if (v6.is_loopback()) return "::1";
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

} // namespace karveld::web
