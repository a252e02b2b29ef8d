// The history as a room of the daemon: [history] path and keep_days; the
// store follows the engine's events from start() on.
#pragma once

#include <memory>

#include "shared/room.h"
#include "history/store.h"

namespace karveld::history {

class HistoryRoom : public Room {
public:
    HistoryRoom(boost::asio::io_context &loop, engine::Engine &engine, const Config &config, Log &log);
    const char *name() const override { return "history"; }
    void start() override;
    void stop(std::function<void()> done) override;
    void reload(const Config &config) override;

    // The open store (null before start()).
    Store *store() { return store_.get(); }

private:
    boost::asio::io_context &loop_;
    engine::Engine &engine_;
    Log &log_;
    HistorySection section_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<engine::Subscription> subscription_;
};

} // namespace karveld::history
