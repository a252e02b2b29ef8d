// A unit's address: given as IP text and checked as the exports check it,
// or given by mac and found (and found again when it moves) by discovery.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "addressing/text.h"
#include "core.hpp"
#include "core/connect_code.h"
#include "discovery.hpp"
#include "karvel.h"

namespace karvel::engine {

// The address of a unit given by IP text, as the exports take it: the
// text rules first (-1005), then the conversion (-105 where the library
// would look the text up as a name).
void set_address(Unit &u) {
    u.address_ok = false;
    if (u.config.ip.empty()) {
        u.address_code = ERR_DEVICE_NOTFOUND;
        return;
    }
    if (u.config.ip.size() > IP_TEXT_MAX || Ip_Text_Check(u.config.ip.c_str()) != 0) {
        u.address_code = ERR_ILLEGAL_INPUT_PARAMETER;
        return;
    }
    in_addr a{};
    if (inet_pton(AF_INET, u.config.ip.c_str(), &a) != 1) {
        u.address_code = ERR_GETHOSTBYNAME;
        return;
    }
    if (int code = Net_Peer_Code(a.s_addr); code != 0) {
        u.address_code = code;
        return;
    }
    u.address = a.s_addr;
    u.address_ok = true;
    u.address_code = 0;
}

awaitable<void> Core::resolve(Unit &u) {
    unsigned char mac[6];
    Mac_Text_Parse(u.config.mac.c_str(), mac);
    Search search = co_await find_units(loop, options.networks, mac, options.log);
    if (u.removed || stopped) co_return;
    u.resolve_needed = false;
    const Found *hit = nullptr;
    for (const Found &f : search.found)
        if (same_mac(f.mac, mac)) hit = &f;
    if (!hit) {
        u.address_code = search.result != 0 ? search.result : ERR_DEVICE_NOTFOUND;
        u.address_ok = false;
        u.resolve_needed = true;
        failed(u, u.address_code, Clock::now());
        co_return;
    }
    const bool moved = hit->ip != u.state.ip;
    u.config.ip = hit->ip;
    set_address(u);
    u.config.ip.clear(); // still found by mac
    u.address_ok = true;
    u.state.ip = hit->ip;
    if (moved) emit(u, EventKind::address_changed);
    if (u.offline) u.next_attempt = Clock::now();
}

} // namespace karvel::engine
