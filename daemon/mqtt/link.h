// The daemon's one MQTT 5 connection: libmosquitto without a thread of its
// own, driven from the Asio loop through its socket (read when readable,
// write while it wants to, its housekeeping on a timer). It connects,
// keeps reconnecting with a bounded backoff when the broker goes, and
// says so through its callbacks; its will says that its owner is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/config.h"
#include "log/log.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;
typedef struct ssl_ctx_st SSL_CTX;

namespace karveld::mqtt {

struct Message {
    std::string topic, payload;
    bool retain = false;
    std::optional<std::string> response_topic; // MQTT 5 request/response
    std::string correlation;                   // binary, as it came
    std::optional<std::uint32_t> expiry_s;     // what is left of its message expiry
};

struct Publish {
    std::string topic, payload;
    bool retain = false;
    std::string correlation; // sent as correlation data when not empty
    int qos = 1;             // 0 where a protocol asks for it (Sparkplug's births and data)
};

// The message the broker publishes when the connection ends unannounced.
struct Will {
    std::string topic, payload;
    bool retain = true;
};

class Link {
public:
    struct Callbacks {
        // Before each CONNECT, which waits until go() is called (in the
        // loop): the moment to change the will (set_will) and to store
        // what it says. Without it the CONNECT goes at once.
        std::function<void(std::function<void()> go)> connecting;
        std::function<void()> connected; // each CONNACK that accepted us
        std::function<void()> lost;      // once per connection that ended
        std::function<void(const Message &)> message;
    };

    Link(boost::asio::io_context &loop, const MqttSection &config, Log &log, Will will, Callbacks callbacks);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    void start();
    // Sends what is queued (the caller's last publishes) and a clean
    // DISCONNECT, then done; done at once when not connected.
    void stop(std::function<void()> done);

    bool connected() const { return connected_; }
    // The will of the next CONNECT (the current connection keeps its own).
    void set_will(const std::string &payload);
    // Ends this connection with a clean DISCONNECT after what is queued
    // (no will), and connects again after the backoff's first wait.
    void reconnect();
    // At message.qos; false when not connected or the broker can't take it (a bad topic).
    // what: what it is, for the log should the broker refuse it.
    bool publish(const Publish &message, const std::string &what = "the message");
    // QoS 1, retained messages as they were published and none at subscribe
    // time when no_retained (command topics).
    bool subscribe(const std::string &filter, bool no_retained);
    bool unsubscribe(const std::string &filter);

    // Reconnect waits: from min, doubling to max, with a little jitter.
    static constexpr std::chrono::milliseconds backoff_min{500}, backoff_max{30000};

private:
    static void on_connect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
    static void on_disconnect(mosquitto *, void *self, int rc, const mosquitto_property *);
    static void on_message(mosquitto *, void *self, const mosquitto_message *, const mosquitto_property *);
    static void on_publish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *);

    void connect();
    void connect_to(const std::string &host); // an address, once the owner says go
    void connect_now(const std::string &host);
    void watch_socket();
    void wait_readable();
    void wait_writable();
    void after_io(int rc);
    bool bytes_waiting() const; // unread bytes on the socket
    void down(const std::string &why);
    void retry_later();
    void tick();
    void release_socket();

    boost::asio::io_context &loop_;
    MqttSection config_;
    Log &log_;
    Will will_;
    Callbacks callbacks_;
    mosquitto *mosq_ = nullptr;
    SSL_CTX *ssl_ctx_ = nullptr; // for mqtts:// to a name: checks the certificate against it
    std::unique_ptr<boost::asio::posix::stream_descriptor> socket_; // a dup of libmosquitto's socket
    bool reading_ = false, writing_ = false;
    boost::asio::steady_timer retry_, misc_;
    boost::asio::ip::tcp::resolver resolver_;
    std::chrono::milliseconds backoff_ = backoff_min;
    std::minstd_rand jitter_;
    bool connected_ = false, session_ = false, stopping_ = false, ever_connected_ = false;
    bool reported_failure_ = false, refused_ = false, reconnecting_ = false;
    std::size_t tries_ = 0; // connects since the last success: which looked-up address
    std::function<void()> stopped_;
    struct Unacked {
        std::string topic, what;
        bool retain = false;
    };
    // Publishes that the broker has yet to acknowledge, by message id: a
    // refusal comes back only as a reason code in the PUBACK.
    std::unordered_map<int, Unacked> unacked_;
    std::set<std::string> refused_topics_; // retained topics refused on this connection (logged once each)
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace karveld::mqtt
