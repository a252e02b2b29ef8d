// The engine's units: adding one (its address, its poll's phase) starts
// its coroutine; replacing, removing and stopping answer what it still owes.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "addressing/text.h"
#include "core.hpp"
#include "karvel.h"

namespace karvel::engine {

std::shared_ptr<Unit> Core::find(const std::string &id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
}

std::vector<UnitState> Core::snapshot() const {
    std::vector<UnitState> all;
    all.reserve(units.size());
    for (const auto &u : units) all.push_back(u->state);
    return all;
}

void Core::add(UnitConfig config, int refused) {
    if (config.name.empty()) config.name = config.id;
    if (auto old = find(config.id)) {
        const UnitConfig &was = old->config;
        if (was.ip == config.ip && was.mac == config.mac && was.port == config.port) {
            old->config = std::move(config);
            if (!old->state.commanded) old->state.commanded = old->config.commanded;
            old->state.name = old->config.name;
            old->state.channels = old->config.channels;
            configure_channels(*old);
            configure_counts(*old);
            old->wake.cancel();
            emit(*old, EventKind::unit_added);
            return;
        }
        remove(config.id);
    }
    auto u = std::make_shared<Unit>(loop, std::move(config));
    u->state.id = u->config.id;
    u->state.name = u->config.name;
    u->state.ip = u->config.ip;
    u->state.mac = u->config.mac;
    u->state.channels = u->config.channels;
    u->state.commanded = u->config.commanded;
    configure_channels(*u);
    configure_counts(*u);
    // Outputs remembered from before a restart: the first exchange restores them.
    u->return_pending = u->config.on_return == OnReturn::restore && u->config.commanded.has_value();
    if (u->config.ip.empty()) {
        unsigned char mac[6];
        if (Mac_Text_Parse(u->config.mac.c_str(), mac) != 0) u->address_code = ERR_ILLEGAL_INPUT_PARAMETER;
        else u->resolve_needed = true;
    } else {
        set_address(*u);
    }
    if (refused != 0) {
        u->address_ok = false;
        u->resolve_needed = false;
        u->address_code = refused;
    }
    auto now = Clock::now();
    u->next_poll = now;
    if (options.stagger && u->config.poll.count() > 0) {
        // Every unit polls at once when added, and from its second poll
        // on at a phase of its own: golden-ratio steps over the period
        // (at most a second) spread any number of units evenly.
        double phase = static_cast<double>(added) * 0.6180339887;
        phase -= static_cast<double>(static_cast<std::uint64_t>(phase));
        const auto span = std::min(u->config.poll, milliseconds(1000));
        u->stagger = milliseconds(static_cast<long>(phase * static_cast<double>(span.count())));
    }
    added++;
    units.push_back(u);
    by_id[u->config.id] = u;
    emit(*u, EventKind::unit_added);
    asio::co_spawn(loop, run(shared_from_this(), u), asio::detached);
}

void Core::remove(const std::string &id) {
    auto u = find(id);
    if (!u) return;
    by_id.erase(id);
    std::erase(units, u);
    retire(*u, ENGINE_UNIT_REMOVED);
    emit(*u, EventKind::unit_removed);
}

void Core::stop() {
    stopped = true;
    auto all = std::move(units);
    units.clear();
    by_id.clear();
    subscribers.clear();
    for (auto &u : all) {
        retire(*u, ENGINE_STOPPED);
        // The loop may never resume the exchange under way: its command
        // is answered here.
        if (u->current) answer(*u->current, ENGINE_STOPPED);
    }
}

// Ends a unit's coroutine: its queue answered with `code`, its exchange
// and its sleep cut short.
void Core::retire(Unit &u, int code) {
    u.removed = true;
    answer_queued(u, code, [](const Command &) { return true; });
    drop_held(u, code);
    boost::system::error_code ignored;
    u.socket.close(ignored);
    u.timer.cancel();
    u.wake.cancel();
    u.expiry.cancel();
}

} // namespace karvel::engine
