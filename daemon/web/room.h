// The web page as a room of the daemon: [web] listen, token_file,
// readonly_token_file and the connection bounds, the first lowered to the
// room's share of the descriptors (shared/descriptors.h); the history room's
// store answers /api/history.
#pragma once

#include <memory>

#include "shared/figures.h"
#include "shared/memory.h"
#include "shared/room.h"
#include "history/room.h"
#include "server.h"

namespace karveld::web {

class WebRoom : public Room {
public:
    // history: the history room, or null when none is kept; figures: the
    // daemon's, for /metrics; memory: where the login sessions are kept
    // across restarts (either may be null).
    WebRoom(boost::asio::io_context &loop, engine::Engine &engine, const Config &config, Log &log,
            history::HistoryRoom *history, Figures *figures = nullptr, Memory *memory = nullptr);
    const char *name() const override { return "web"; }
    void start() override;
    void stop(std::function<void()> done) override;
    void reload(const Config &config) override;

private:
    std::size_t max_connections() const;
    void log_limits() const;

    boost::asio::io_context &loop_;
    engine::Engine &engine_;
    Log &log_;
    WebSection section_;
    history::HistoryRoom *history_;
    Memory *memory_;
    std::size_t share_; // of the descriptors left for clients
    Figures *figures_;
    std::unique_ptr<Server> server_;
};

} // namespace karveld::web
