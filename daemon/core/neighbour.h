// The hardware address that the host's neighbour table holds for an IPv4
// address (a unit on one of the host's own networks, once it has been
// reached): nothing is sent for it. Linux's table, read through the
// process's own /proc entry, since karveld.service shows no more (ProcSubset=pid).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <karvel/engine.hpp>

namespace karveld {

// "00-20-4A-E0-57-57", or "" when the table has no complete entry for ip.
// Reads the file: not for the loop.
std::string neighbour_mac(const std::string &ip, const std::string &table = "/proc/self/net/arp");

// The table as the rooms ask it, for every unit on every state they send:
// an address once found is kept (the kernel drops idle entries) and checked
// again every refresh period (a unit replaced at the same IP); an address
// not there reads the table again at most once per reread period, however
// many units ask (units on loopback never have one). The table is read on
// a thread of the cache's own, never in the caller's: a lookup answers
// from the last reading at once, and the watchers hear when a later one
// finds an address that changed.
class NeighbourCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds reread{10};
    static constexpr std::chrono::seconds refresh{300};

    explicit NeighbourCache(std::string table = "/proc/self/net/arp");
    ~NeighbourCache();
    NeighbourCache(const NeighbourCache &) = delete;
    NeighbourCache &operator=(const NeighbourCache &) = delete;

    // What the last reading held for ip ("" when nothing); a reading that
    // is due is asked of the thread, and its answer comes with a later call.
    std::string mac(const std::string &ip, Clock::time_point now = Clock::now());
    // Returns once the reading asked for is done (for tests).
    void settle();
    struct Watcher {
        boost::asio::io_context *loop;
        std::weak_ptr<std::function<void()>> changed;
    };
    // Heard from until it is gone (in its loop's thread).
    class Watch {
    public:
        Watch(NeighbourCache &cache, std::list<Watcher>::iterator at, std::shared_ptr<std::function<void()>> changed)
            : cache_(cache), at_(at), changed_(std::move(changed)) {}
        ~Watch();
        Watch(const Watch &) = delete;
        Watch &operator=(const Watch &) = delete;

    private:
        NeighbourCache &cache_;
        std::list<Watcher>::iterator at_;
        std::shared_ptr<std::function<void()>> changed_;
    };
    // changed runs in loop after each reading that found a new or another
    // address, for as long as the watch lives. Loop thread.
    [[nodiscard]] std::unique_ptr<Watch> watch(boost::asio::io_context &loop, std::function<void()> changed);

private:
    void reader();

    std::string table_;
    std::mutex mutex_; // the reader's, and several loops' in tests
    std::condition_variable wake_, done_;
    std::map<std::string, std::string> found_;
    std::list<Watcher> watchers_;
    Clock::time_point read_at_{};
    bool read_ = false, asked_ = false, reading_ = false, stopping_ = false;
    std::thread thread_;
};

// The process's one cache, which every room asks.
NeighbourCache &neighbours();

// The unit's MAC as every room shows it: the configured one, else the
// neighbour table's once the unit has answered (it is then in the table).
std::string unit_mac(const karvel::engine::UnitState &state);

} // namespace karveld
