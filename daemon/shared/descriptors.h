// The descriptors karveld may hold (RLIMIT_NOFILE) and how they are
// shared: the units, the broker, the history and the listeners come
// first, and what is left is the budget of the rooms' clients (the web's
// connections, Modbus clients), so that no number of clients can leave a
// unit without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

namespace karveld {

// Kept back from clients for each unit (its pin connection, a search, slack).
constexpr std::size_t DESCRIPTORS_PER_UNIT = 4;
// Kept back for the rest: the standard streams, the loop's own, the
// broker's connection, the history's files, the listeners, and slack.
constexpr std::size_t DESCRIPTORS_RESERVED = 64;

// Raises the soft limit to the hard one, as karveld does at start (the
// engine's own raising): "" when it did (or had nothing to do), else why not.
std::string raise_descriptor_limit();

// The soft limit in force now.
std::uint64_t descriptor_limit();

// What clients may hold between them under `limit` with `units` units.
std::size_t client_budget(std::uint64_t limit, std::size_t units);

// One client room's part of the budget: it is split evenly between the
// rooms of config that take clients ([web], [modbus]). The Modbus server's
// client cap comes from here as the web's does.
std::size_t client_share(const Config &config, std::uint64_t limit);

} // namespace karveld
