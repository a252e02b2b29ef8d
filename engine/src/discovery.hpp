// The engine's discovery: the library's query on each network at once,
// every answer kept once per (mac, ip), within a bound on how many are kept.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "karvel/engine.hpp"

namespace karvel::engine {

struct Search {
    std::vector<Found> found; // in network order, then by address
    int result = 0;           // 0 when the query left on at least one network
    std::size_t dropped = 0;  // answers beyond the cap (a repeat counts again)
};

// The answers of one search: each (mac, ip) once, at most `cap` of them;
// an answer beyond the cap is counted and forgotten.
struct Answers {
    std::size_t cap = Engine::discovery_cap;
    std::set<std::pair<std::string, std::string>> seen; // (mac, ip) kept
    std::size_t dropped = 0;
    bool keep(const Found &f); // true: a new answer, kept
};

// Searches `networks` (empty: the host's broadcast addresses) in
// parallel. With want_mac, a network's search ends at that unit's answer.
boost::asio::awaitable<Search> find_units(boost::asio::io_context &io, std::vector<std::string> networks,
                                          const unsigned char *want_mac, std::function<void(const std::string &)> log);

// The broadcast address of each IPv4 interface that has one, once each.
std::vector<std::string> host_broadcasts();

std::string mac_text(const unsigned char mac[6]);
bool same_mac(const std::string &text, const unsigned char mac[6]);

} // namespace karvel::engine
