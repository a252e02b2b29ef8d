// The local rules: a part fed by the engine's own event stream, like any
// subscriber, that acts through the engine's public commands, as any
// caller does, so that it works wherever and whenever the units run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "karvel/engine.hpp"

namespace karvel::engine {

struct Core;
class Shards;

class Rules {
public:
    Rules(Engine &engine, std::shared_ptr<Core> core, const Shards &shards)
        : engine_(engine), core_(std::move(core)), shards_(shards) {}
    void set(std::vector<Rule> rules); // loop thread only

    // How long a rule's command waits for a briefly busy or offline unit.
    static constexpr std::chrono::milliseconds wait{5000};

private:
    struct Active; // one set of rules, with what each has logged
    void on_event(const Event &ev);
    void fire(const std::shared_ptr<Active> &active, std::size_t index, const Event &ev);

    Engine &engine_;
    std::shared_ptr<Core> core_;
    const Shards &shards_; // each unit's configuration, whichever loop it is on
    std::shared_ptr<Active> active_;
    std::unique_ptr<Subscription> subscription_;
    std::unordered_map<std::string, std::uint8_t> outputs_; // each unit's confirmed outputs, from its events
};

} // namespace karvel::engine
