// The hardware address that the host's neighbour table holds for an IPv4
// address (a unit on one of the host's own networks, once it has been
// reached): nothing is sent for it. Linux's table, read through the
// process's own /proc entry, since karveld.service shows no more (ProcSubset=pid).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <karvel/engine.hpp>

namespace karveld {

// "00-20-4A-E0-57-57", or "" when the table has no complete entry for ip.
std::string neighbour_mac(const std::string &ip, const std::string &table = "/proc/self/net/arp");

// The table as the rooms ask it, for every unit on every state they send:
// an address once found is kept (the kernel drops idle entries) and checked
// again every refresh period (a unit replaced at the same IP); an address
// not there reads the table again at most once per reread period, however
// many units ask (units on loopback never have one).
class NeighbourCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds reread{10};
    static constexpr std::chrono::seconds refresh{300};

    explicit NeighbourCache(std::string table = "/proc/self/net/arp") : table_(std::move(table)) {}
    std::string mac(const std::string &ip, Clock::time_point now = Clock::now());

private:
    void read_table();

    std::string table_;
    std::mutex mutex_; // tests may run several loops in one process
    std::map<std::string, std::string> found_;
    Clock::time_point read_at_{};
    bool read_ = false;
};

// The unit's MAC as every room shows it: the configured one, else the
// neighbour table's once the unit has answered (it is then in the table).
std::string unit_mac(const karvel::engine::UnitState &state);

} // namespace karveld
