#include "neighbour.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

void NeighbourCache::read_table() {
    for (auto &[ip, mac] : read_entries(table_)) found_[ip] = mac;
}

std::string NeighbourCache::mac(const std::string &ip, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = found_.find(ip);
    bool found = it != found_.end();
    if (!read_ || now - read_at_ >= (found ? refresh : reread)) {
        read_ = true;
        read_at_ = now;
        read_table();
        it = found_.find(ip);
        found = it != found_.end();
    }
    return found ? it->second : "";
}

std::string unit_mac(const karvel::engine::UnitState &state) {
    if (!state.mac.empty() || !state.known || state.ip.empty()) return state.mac;
    static NeighbourCache cache;
    return cache.mac(state.ip);
}

} // namespace karveld
