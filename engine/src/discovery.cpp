#include "discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "addressing/broadcast.h"
#include "addressing/query.h"
#include "addressing/text.h"
#include "karvel.h"

namespace karvel::engine {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t DATAGRAM_ROOM = 1500;

// Owned jointly by find_units and its searches. `want` is a bare pointer: the caller's six bytes
// must stay in place until the search ends. Each search writes its own list in per_network, but
// the set of answers is common, so a unit heard on two networks is listed under the first to hear
// it.
struct Shared {
    std::vector<std::vector<Found>> per_network;
    Answers answers;
    int result = ERR_NONETWORKINTERFACEONINFO;
    bool sent_once = false;
    const unsigned char *want = nullptr;
    int running = 0;
    std::unique_ptr<asio::steady_timer> all_done; // cancelled when the last network ends
};

// The address as a number in host order, for sorting; text that does not parse counts as 0.
std::uint32_t ip_value(const std::string &ip) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    return ntohl(a.s_addr);
}

// The text and the shared state come by value, because the coroutine runs on after the spawning
// loop has moved to its next network. A failure sets `code` and skips the later steps instead of
// returning, so that the count at the end still goes down.
awaitable<void> search_one(asio::io_context &io, std::size_t index, std::string network,
                           std::shared_ptr<Shared> shared) {
    int code = 0;
    boost::system::error_code ec;
    udp::socket socket(io);
    asio::steady_timer timer(io);
    in_addr target{};
    if (inet_pton(AF_INET, network.c_str(), &target) != 1) code = ERR_GETHOSTBYNAME;
    if (code == 0) {
        socket.open(udp::v4(), ec);
        // Without this option the system refuses a send to a broadcast address.
        if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
        if (ec) code = ERR_UDP_SOCKET;
    }
    if (code == 0) {
        unsigned char query[DISCOVERY_QUERY_SIZE];
        const int length = Disc_Query(query);
        // address_v4 takes its number in host order, while inet_pton left network order.
        udp::endpoint to(asio::ip::address_v4(ntohl(target.s_addr)), DISCOVERY_PORT);
        auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(query, static_cast<std::size_t>(length)), to,
                                                             as_tuple_awaitable);
        if (send_ec) code = ERR_UDP_SENDTO;
        else if (sent != static_cast<std::size_t>(length)) code = ERR_UDP_CANNOTSENDFULLDATA;
    }
    if (code == 0) {
        shared->sent_once = true;
        const auto start = Clock::now();
        const auto limit = start + Engine::discovery_limit;
        // Two bounds end the listening: `quiet` moves on with every new answer, `limit` stays
        // where it is, and the earlier of them sets the timer.
        auto quiet = start + Engine::discovery_quiet;
        std::vector<unsigned char> datagram(DATAGRAM_ROOM);
        for (bool hit = false; !hit;) {
            timer.expires_at(std::min(quiet, limit));
            udp::endpoint from;
            // The first of the two to finish cancels the other; index 1 means that the timer won.
            auto r = co_await (socket.async_receive_from(asio::buffer(datagram), from, as_tuple_awaitable) ||
                               timer.async_wait(as_tuple_awaitable));
            if (r.index() == 1) break;
            auto [receive_ec, n] = std::get<0>(r);
            // Cancelled means the search is over; other receive errors are passed over and
            // listening goes on until the timer.
            if (receive_ec == asio::error::operation_aborted) break;
            unsigned char mac[6];
            // Anything but an answer's 30 bytes is no answer; it is left out.
            if (receive_ec || Disc_Answer_Mac(datagram.data(), static_cast<int>(n), mac) != 0) continue;
            Found f{mac_text(mac), from.address().to_string(), network};
            // Tested before keep, so the wanted unit ends the search even when its answer is a
            // repeat or beyond the cap.
            if (shared->want && std::equal(mac, mac + 6, shared->want)) hit = true;
            // A repeat does not move `quiet`, so a unit that keeps answering cannot hold the
            // search open.
            if (!shared->answers.keep(f)) continue;
            shared->per_network[index].push_back(std::move(f));
            quiet = Clock::now() + Engine::discovery_quiet;
        }
    }
    // A failure counts only while no network has sent; of several, the last one stays.
    if (code != 0 && !shared->sent_once) shared->result = code;
    if (--shared->running == 0) shared->all_done->cancel();
}

} // namespace

// With a cap of 2, the answers A, B, A, C, C keep A and B and leave `dropped` at 2: the second A
// is a known repeat, while C is counted both times.
bool Answers::keep(const Found &f) {
    auto key = std::make_pair(f.mac, f.ip);
    if (seen.count(key)) return false;
    // The cap comes first, so that what is dropped is not remembered either.
    if (seen.size() >= cap) {
        dropped++;
        return false;
    }
    seen.insert(std::move(key));
    return true;
}

// Byte k takes the places 3k and 3k+1 and a dash follows at 3k+2: byte 2 stands at 6 and 7, its
// dash at 8. The last byte has no dash.
std::string mac_text(const unsigned char mac[6]) {
    char text[MAC_TEXT_LENGTH + 1];
    for (int k = 0; k < 6; k++) {
        Hex_Byte_Chars(text + 3 * k, mac[k]);
        if (k < 5) text[3 * k + 2] = '-';
    }
    text[MAC_TEXT_LENGTH] = 0;
    return text;
}

// Compares bytes, not spelling. Text that does not parse matches no mac, and `parsed` is then not
// read.
bool same_mac(const std::string &text, const unsigned char mac[6]) {
    unsigned char parsed[6];
    return Mac_Text_Parse(text.c_str(), parsed) == 0 && std::equal(parsed, parsed + 6, mac);
}

std::vector<std::string> host_broadcasts() {
    std::vector<std::string> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!ifa->ifa_netmask) continue;
        const Net_Interface listed = {
            .up = (ifa->ifa_flags & IFF_UP) != 0,
            .broadcast = (ifa->ifa_flags & IFF_BROADCAST) != 0,
            .loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0,
            .point_to_point = (ifa->ifa_flags & IFF_POINTOPOINT) != 0,
            .address = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr,
            .netmask = reinterpret_cast<const sockaddr_in *>(ifa->ifa_netmask)->sin_addr.s_addr,
        };
        in_addr broadcast{};
        if (Net_Searched_Broadcast_Of(&listed, &broadcast.s_addr) != 0) continue;
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &broadcast, text, sizeof text)) continue;
        // A host with several addresses on one network searches it once.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    freeifaddrs(list);
    return out;
}

awaitable<Search> find_units(asio::io_context &io, std::vector<std::string> networks, const unsigned char *want_mac,
                             std::function<void(const std::string &)> log) {
    if (networks.empty()) networks = host_broadcasts();
    Search search;
    if (networks.empty()) {
        search.result = ERR_NONETWORKINTERFACEONINFO;
        co_return search;
    }
    auto shared = std::make_shared<Shared>();
    shared->per_network.resize(networks.size());
    shared->want = want_mac;
    // The full count is set before the first search starts, so one that ends early cannot bring it
    // to 0.
    shared->running = static_cast<int>(networks.size());
    // Never expires by itself; a cancel ends the wait. The count is tested before each wait, since
    // a cancel that comes before the wait would wake nobody.
    shared->all_done = std::make_unique<asio::steady_timer>(io, Clock::time_point::max());
    for (std::size_t i = 0; i < networks.size(); i++)
        asio::co_spawn(io, search_one(io, i, networks[i], shared), asio::detached);
    while (shared->running > 0) co_await shared->all_done->async_wait(as_tuple_awaitable);
    for (auto &list : shared->per_network) {
        std::sort(list.begin(), list.end(), [](const Found &a, const Found &b) {
            const auto x = ip_value(a.ip), y = ip_value(b.ip);
            return x != y ? x < y : a.mac < b.mac;
        });
        for (Found &f : list) search.found.push_back(std::move(f));
    }
    // One query sent is enough for 0, so 0 with an empty list means that no answer was kept.
    search.result = shared->sent_once ? 0 : shared->result;
    search.dropped = shared->answers.dropped;
    if (shared->answers.dropped > 0 && log)
        log("discovery: kept the first " + std::to_string(Engine::discovery_cap) + " units; " +
            std::to_string(shared->answers.dropped) + " more answers were dropped");
    co_return search;
}

} // namespace karvel::engine
