// karveld's Modbus TCP server: the listener and the client connections on
// the engine's loop. Each connection reads whole frames (the MBAP header
// gives the length), hands them to the map one at a time and writes the
// reply; a peer whose bytes aren't Modbus TCP frames is disconnected, and
// nothing one connection does holds up another.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <karvel/engine.hpp>

#include "core/room.h"
#include "map.h"

namespace karveld::modbus {

class Server {
public:
    using LogLine = std::function<void(const std::string &)>;

    // Clients served at once; one more is closed as it connects, so that
    // clients can't take the descriptors the engine needs for its units.
    static constexpr std::size_t MAX_CLIENTS = 256;

    // log: one line when listening starts or fails and per peer dropped; may
    // be empty. figures: where the writes are counted (may be null).
    Server(karvel::engine::Engine &engine, LogLine log = {}, Figures *figures = nullptr);
    ~Server(); // stop()
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // modbus id -> the engine's unit id; may change while running.
    void set_units(const std::map<int, std::string> &units);
    // Listens at host (an address, or a name resolved once here) and port
    // (0: any free one), in place of any listener before. False and a
    // message when it can't. Blocks on a name's lookup: for start-up.
    bool start(const std::string &host, std::uint16_t port, std::string *error);
    // The same while the loop runs: the lookup doesn't block it, and done
    // gets "" or the message, in the loop (never once the server is gone).
    void start_async(const std::string &host, std::uint16_t port, std::function<void(const std::string &)> done);
    // Closes the listener and every connection. Loop thread.
    void stop();
    std::uint16_t port() const; // where it listens (0 before start)

    struct Session;

private:
    std::string listen_at(const boost::asio::ip::tcp::endpoint &endpoint); // "" or why not
    void accept();

    karvel::engine::Engine &engine_;
    LogLine log_;
    // Shared with the connections, whose coroutines may end after the server.
    std::shared_ptr<Map> map_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    boost::asio::steady_timer retry_; // a failed accept is tried again after a pause
    bool full_said_ = false;          // the log has said that it is full
    std::shared_ptr<std::set<std::shared_ptr<Session>>> sessions_;
    LifeGuard life_; // last: the handlers it wraps do nothing once it's gone
};

} // namespace karveld::modbus
