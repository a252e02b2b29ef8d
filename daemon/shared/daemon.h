// What the daemon hands every room: the loop and engine it runs on, its
// log and configuration, its figures and what it stores. main.cpp owns
// each of them and outlives the rooms; a room is built from this alone.
#pragma once

#include <boost/asio/io_context.hpp>
#include <karvel/engine.hpp>

#include "config/config.h"
#include "log/log.h"
#include "shared/figures.h"
#include "shared/memory.h"

namespace karveld {

namespace history {
class Store;
}

struct Daemon {
    boost::asio::io_context &loop;
    karvel::engine::Engine &engine;
    // The configuration in use: the one a room starts with, and after a
    // reload (which each room hears of first) the new one.
    const Config &config;
    Log &log;
    Figures &figures;
    // Storage: what is remembered across restarts (the state room's
    // store), and the history while the history room runs; null: none.
    Memory *memory = nullptr;
    history::Store *history = nullptr;
};

} // namespace karveld
