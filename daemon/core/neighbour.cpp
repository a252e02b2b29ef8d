#include "neighbour.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/post.hpp>

namespace karveld {

namespace {

// Every complete entry of the table: ip -> "00-20-4A-E0-57-57".
std::map<std::string, std::string> read_entries(const std::string &table) {
    std::map<std::string, std::string> entries;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, flags, mac;
        if (!(fields >> address >> type >> flags >> mac)) continue;
        // 0x2: a complete entry; an incomplete one holds zeros.
        if (std::strtoul(flags.c_str(), nullptr, 16) & 0x2 && mac.size() == 17 && mac != "00:00:00:00:00:00") {
            for (char &c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            entries[address] = mac;
        }
    }
    return entries;
}

} // namespace

std::string neighbour_mac(const std::string &ip, const std::string &table) {
    std::map<std::string, std::string> entries = read_entries(table);
    auto it = entries.find(ip);
    return it == entries.end() ? "" : it->second;
}

NeighbourCache::NeighbourCache(std::string table) : table_(std::move(table)), thread_([this] { reader(); }) {}

NeighbourCache::~NeighbourCache() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::string NeighbourCache::mac(const std::string &ip, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = found_.find(ip);
    bool found = it != found_.end();
    if (!read_ || now - read_at_ >= (found ? refresh : reread)) {
        read_ = true;
        read_at_ = now;
        asked_ = true;
        wake_.notify_one();
    }
    return found ? it->second : "";
}

void NeighbourCache::settle() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !asked_ && !reading_; });
}

std::unique_ptr<NeighbourCache::Watch> NeighbourCache::watch(boost::asio::io_context &loop,
                                                             std::function<void()> changed) {
    auto callback = std::make_shared<std::function<void()>>(std::move(changed));
    std::lock_guard lock(mutex_);
    auto at = watchers_.insert(watchers_.end(), Watcher{&loop, callback});
    return std::make_unique<Watch>(*this, at, std::move(callback));
}

// Off the list before its loop can go: no reading posts to it after this,
// and what was posted before finds the callback gone.
NeighbourCache::Watch::~Watch() {
    std::lock_guard lock(cache_.mutex_);
    cache_.watchers_.erase(at_);
}

void NeighbourCache::reader() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || asked_; });
        if (stopping_) return;
        asked_ = false;
        reading_ = true;
        lock.unlock();
        std::map<std::string, std::string> entries = read_entries(table_);
        lock.lock();
        reading_ = false;
        bool changed = false;
        for (auto &[ip, mac] : entries) {
            std::string &kept = found_[ip];
            changed = changed || kept != mac;
            kept = std::move(mac);
        }
        if (changed)
            for (const Watcher &w : watchers_)
                boost::asio::post(*w.loop, [weak = w.changed] {
                    if (auto f = weak.lock()) (*f)();
                });
        done_.notify_all();
    }
}

NeighbourCache &neighbours() {
    static NeighbourCache cache;
    return cache;
}

std::string unit_mac(const karvel::engine::UnitState &state) {
    if (!state.mac.empty() || !state.known || state.ip.empty()) return state.mac;
    return neighbours().mac(state.ip);
}

} // namespace karveld
