// The daemon's memory as a service beside the rooms: it opens the store
// before the engine gets its units (whose remembered outputs and counts it
// hands over), keeps every confirmed commanded value and every count, and
// writes what is left before the daemon stops.
#pragma once

#include <memory>

#include "shared/daemon.h"
#include "shared/room.h"
#include "store.h"

namespace karveld::state {

class StateRoom : public Room {
public:
    // Opens state_dir/state.db and reads it; throws std::runtime_error.
    // Its store becomes the daemon's memory (Daemon::memory).
    explicit StateRoom(Daemon &daemon);

    const char *name() const override { return "state"; }
    void start() override;
    void stop(std::function<void()> done) override;
    void reload(const Config &config) override;

    // Gives config's units the outputs remembered for them (for restore)
    // and their counted channels' counts.
    void remember(Config &config) const;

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
