// karveld's Modbus TCP server: the listener and the client connections on
// the engine's loop. Each connection reads whole frames (the MBAP header
// gives the length), hands them to the map one at a time and writes the
// reply; a peer whose bytes aren't Modbus TCP frames is disconnected, and
// nothing one connection does holds up another. A client silent for the
// idle time-out, or whose host vanished (TCP keepalive), frees its slot.
#pragma once

#include <chrono>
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

#include "core/figures.h"
#include "core/room.h"
#include "map.h"

namespace karveld::modbus {

class Server {
public:
    using LogLine = std::function<void(const std::string &)>;
    // A line a peer can repeat at will, keyed by its kind and source.
    using FoldedLine = std::function<void(const std::string &key, const std::string &line)>;

    // Clients served at once unless set_max_clients says otherwise, so
    // that clients can't take the descriptors the engine needs for its units.
    static constexpr std::size_t MAX_CLIENTS = 256;
    // How long a client may send nothing before it is closed.
    static constexpr std::chrono::seconds DEFAULT_IDLE_TIMEOUT{60};

    // log: one line when listening starts or fails; dropped: one per peer
    // dropped and per failed accept (empty: they go to log). Both may be
    // empty. figures: where the writes are counted (may be null).
    Server(karvel::engine::Engine &engine, LogLine log = {}, FoldedLine dropped = {}, Figures *figures = nullptr);
    ~Server(); // stop()
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // modbus id -> the engine's unit id; may change while running.
    void set_units(const std::map<int, std::string> &units);
    // Listens at host, a numeric address, and port (0: any free one), in
    // place of any listener before. False and a message when it can't.
    bool start(const std::string &host, std::uint16_t port, std::string *error);
    // The same for a host that may be a name: its lookup runs beside the
    // loop (Asio's resolver, after the loop's other lookups), and done
    // gets "" or the message, in the loop (never once the server is gone).
    void start_async(const std::string &host, std::uint16_t port, std::function<void(const std::string &)> done);
    // The most clients served at once. A client that connects to a full
    // server takes the place of the one idle longest; when every one is
    // waiting for a unit's answer, the newcomer is closed instead. A lower
    // cap than the clients connected closes the longest idle down to it.
    // Loop thread.
    void set_max_clients(std::size_t count);
    // A client that has sent nothing for this long, and waits for no
    // answer, is closed; 0: never. Applies to the clients connected too.
    // Loop thread.
    void set_idle_timeout(std::chrono::milliseconds timeout);
    // Closes the listener and every connection. Loop thread.
    void stop();
    std::uint16_t port() const; // where it listens (0 before start)

    struct Session;

private:
    std::string listen_at(const boost::asio::ip::tcp::endpoint &endpoint); // "" or why not
    void accept();
    void sweep_idle();         // closes the clients idle too long, and waits for the next one due
    bool close_longest_idle(); // false when every client waits for an answer
    // Closes the longest idle clients until count are left; false when
    // more are left, each waiting for an answer.
    bool trim_to(std::size_t count);

    karvel::engine::Engine &engine_;
    LogLine log_;
    FoldedLine dropped_;
    // Shared with the connections, whose coroutines may end after the server.
    std::shared_ptr<Map> map_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    boost::asio::steady_timer retry_; // a failed accept is tried again after a pause
    boost::asio::steady_timer sweep_; // at the next client's idle time-out
    std::size_t max_clients_ = MAX_CLIENTS;
    std::chrono::milliseconds idle_timeout_ = DEFAULT_IDLE_TIMEOUT;
    // The log has said that it is full, making room or turning clients away.
    bool full_said_ = false, refused_said_ = false;
    std::shared_ptr<std::set<std::shared_ptr<Session>>> sessions_;
    LifeGuard life_; // last: the handlers it wraps do nothing once it's gone
};

} // namespace karveld::modbus
