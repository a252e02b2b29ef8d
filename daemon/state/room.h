// The daemon's memory as a service beside the rooms: it opens the store
// before the engine gets its units (whose remembered outputs it hands
// over), keeps every confirmed commanded value, and writes what is left
// before the daemon stops.
#pragma once

#include <memory>

#include "shared/room.h"
#include "store.h"

namespace karveld::state {

class StateRoom : public Room {
public:
    // Opens state_dir/state.db and reads it; throws std::runtime_error.
    StateRoom(boost::asio::io_context &loop, engine::Engine &engine, const Config &config, Log &log);

    const char *name() const override { return "state"; }
    void start() override;
    void stop(std::function<void()> done) override;
    void reload(const Config &config) override;

    // Gives config's units the outputs remembered for them (for restore).
    void remember(Config &config) const;
    Store &store() { return *store_; }

private:
    void event(const engine::Event &e);

    engine::Engine &engine_;
    Config config_;
    Log &log_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<engine::Subscription> subscription_;
    LifeGuard guard_;
};

} // namespace karveld::state
