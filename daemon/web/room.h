// The web page as a room of the daemon: [web] listen, token_file,
// readonly_token_file and the connection bounds, the first lowered to the
// room's share of the descriptors (shared/descriptors.h); the history room's
// store answers /api/history.
#pragma once

#include <memory>

#include "shared/daemon.h"
#include "shared/room.h"
#include "server.h"

namespace karveld::web {

class WebRoom : public Room {
public:
    // /api/history reads the daemon's history as it is at start() (the
    // history room starts first); the login sessions are kept across
    // restarts in its memory, and /metrics shows its figures.
    explicit WebRoom(Daemon &daemon);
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
    Daemon &daemon_;
    Memory *memory_;
    std::size_t share_; // of the descriptors left for clients
    Figures *figures_;
    std::unique_ptr<Server> server_;
};

} // namespace karveld::web
