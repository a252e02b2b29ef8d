// The daemon's web room: the dashboard page, its JSON interface, the
// server-sent event stream, the history's queries and the metrics, served
// by Boost.Beast on the engine's loop (docs/HTTP.md). Loop thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <karvel/engine.hpp>

#include "json.h"

namespace karveld::history {
class Store;
}
namespace karveld {
class Log;
class Memory;
struct Figures;
} // namespace karveld

namespace karveld::web {

namespace engine = karvel::engine;

struct Options {
    std::string listen = "127.0.0.1:8080"; // as karveld::parse_listen takes ListenForm::numeric
    std::string token;                     // switching and reading; empty: none
    std::string readonly_token;            // reading only; empty: none
    // Connections open at once, and from one address (peer.h); one
    // beyond either is closed as soon as it is accepted.
    std::size_t max_connections = 256;
    std::size_t max_connections_per_peer = 32;
    // Where the login sessions outlive a restart (auth.h); null: nowhere.
    karveld::Memory *memory = nullptr;
    // One line per thing worth knowing (refused logins, clients dropped),
    // those a client can repeat at will folded by their kind and address;
    // null: nowhere.
    karveld::Log *log = nullptr;
    // The daemon's figures: /metrics shows them, and the web's commands are
    // counted there. May be null.
    karveld::Figures *figures = nullptr;
    // Each unit's interlock groups, press inputs and covers' relays, which
    // the page shows beside its state (json.h).
    Layouts layouts;
};

class Server {
public:
    // Listens at once. Throws std::runtime_error with the reason when the
    // address is bad or taken, the two tokens are the same, or the address
    // is not loopback and no token is configured.
    Server(boost::asio::io_context &loop, engine::Engine &engine, history::Store *history, Options options);
    ~Server(); // closes the listener and every connection
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // New bounds for connections accepted from now on (those open stay).
    void set_limits(std::size_t max_connections, std::size_t max_connections_per_peer);
    // The units' layouts after a reload.
    void set_layouts(Layouts layouts);

    struct Hub;

private:
    std::shared_ptr<Hub> hub_;
};

} // namespace karveld::web
