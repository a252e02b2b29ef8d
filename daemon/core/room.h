// A room is one side of the daemon (MQTT, the web page, Modbus): a thin
// adapter that turns the engine's events into its protocol and its
// protocol's requests into the engine's commands. Every room runs on the
// one event loop that the engine runs on; main.cpp builds the rooms that
// the configuration switches on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <karvel/engine.hpp>

#include "config/config.h"
#include "log/log.h"

namespace karveld {

namespace engine = karvel::engine;

class Room {
public:
    // Every room is built as Room(loop, engine, config, log), after the
    // engine holds the configuration's units; it does nothing until start().
    virtual ~Room() = default;

    virtual const char *name() const = 0;
    // Opens what the room serves (a connection, a listening socket) and
    // subscribes to the engine. A failure that the room can't retry is
    // thrown as std::runtime_error with a message for the log, before
    // the daemon says it is ready.
    virtual void start() = 0;
    // ready("") runs in the loop once what start() began is serving (a
    // listener bound after a name's lookup off the loop), or ready(why)
    // when it can't be; the daemon says it is ready after every room's.
    // At once unless the room says otherwise; ready may run before this returns.
    virtual void when_ready(std::function<void(const std::string &why)> ready) { ready(""); }
    // Finishes the room's work (an MQTT bridge says it goes offline) and
    // then calls done, once, in the loop; done may run before stop returns.
    // After done the room uses the engine no more.
    virtual void stop(std::function<void()> done) = 0;
    // A new configuration (SIGHUP) that passed every check. Runs before the
    // engine's units change to match it, so the room sees unit_added and
    // unit_removed events for them afterwards.
    virtual void reload(const Config &config) = 0;
};

// Callbacks handed to the engine can outlive the room that gave them (a
// command still pending when the room goes): wrap them, and once the room
// is gone they do nothing.
class LifeGuard {
public:
    template <class F> auto wrap(F f) const {
        return [alive = std::weak_ptr<int>(token_), f = std::move(f)](auto &&...args) {
            if (!alive.expired()) f(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

} // namespace karveld
