// The history as a room of the daemon: [history] path and keep_days; the
// store follows the engine's events from start() on.
#pragma once

#include <memory>

#include "shared/daemon.h"
#include "shared/room.h"
#include "history/store.h"

namespace karveld::history {

class HistoryRoom : public Room {
public:
    // Once started, the store is the daemon's history (Daemon::history).
    explicit HistoryRoom(Daemon &daemon);
    const char *name() const override { return "history"; }
    void start() override;
    void stop(std::function<void()> done) override;
    void reload(const Config &config) override;

private:
    Daemon &daemon_;
    boost::asio::io_context &loop_;
    engine::Engine &engine_;
    Log &log_;
    HistorySection section_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<engine::Subscription> subscription_;
};

} // namespace karveld::history
