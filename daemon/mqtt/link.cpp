#include "link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace karveld::mqtt {

namespace {

constexpr int keepalive_s = 15;

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string error_text(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

} // namespace

Link::Link(boost::asio::io_context &loop, const MqttSection &config, Log &log, Will will, Callbacks callbacks)
    : loop_(loop), config_(config), log_(log), will_(std::move(will)), callbacks_(std::move(callbacks)), retry_(loop),
      misc_(loop), resolver_(loop), jitter_(static_cast<unsigned>(getpid())) {
    init_library();
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (!mosq_) throw std::runtime_error("mqtt: cannot make a client: " + error_text(MOSQ_ERR_ERRNO));
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A state and its channel topics go out as a few small packets at once:
    // without this, each waits for the broker's delayed acknowledgement.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    set_will(will_.payload);
    if (!config_.username.empty())
        mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                  config_.password.empty() ? nullptr : config_.password.c_str());
    if (config_.tls) {
        int rc = config_.ca_file.empty()
                     ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                     : mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("mqtt: TLS setup failed: " + error_text(rc));
        boost::system::error_code numeric;
        boost::asio::ip::make_address(config_.host, numeric);
        if (numeric) {
            // libmosquitto is given the address that this link looked up, and
            // would check the certificate against it: OpenSSL checks it
            // against the configured name instead.
            ssl_ctx_ = SSL_CTX_new(TLS_client_method());
            if (ssl_ctx_) SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
            if (!ssl_ctx_ ||
                !(config_.ca_file.empty()
                      ? SSL_CTX_set_default_verify_paths(ssl_ctx_)
                      : SSL_CTX_load_verify_locations(ssl_ctx_, config_.ca_file.c_str(), nullptr)) ||
                !X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ssl_ctx_), config_.host.c_str(), config_.host.size()) ||
                mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
                mosquitto_opts_set(mosq_, MOSQ_OPT_SSL_CTX, ssl_ctx_) != MOSQ_ERR_SUCCESS ||
                mosquitto_tls_insecure_set(mosq_, true) != MOSQ_ERR_SUCCESS)
                throw std::runtime_error("mqtt: TLS setup failed for the name " + config_.host);
        }
    }
    mosquitto_connect_v5_callback_set(mosq_, &Link::on_connect);
    mosquitto_disconnect_v5_callback_set(mosq_, &Link::on_disconnect);
    mosquitto_message_v5_callback_set(mosq_, &Link::on_message);
    mosquitto_publish_v5_callback_set(mosq_, &Link::on_publish);
}

Link::~Link() {
    release_socket();
    if (mosq_) mosquitto_destroy(mosq_);
    if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

void Link::start() { connect(); }

void Link::set_will(const std::string &payload) {
    will_.payload = payload;
    mosquitto_will_set_v5(mosq_, will_.topic.c_str(), static_cast<int>(will_.payload.size()), will_.payload.data(), 1,
                          will_.retain, nullptr);
}

void Link::reconnect() {
    if (stopping_ || !session_ || !connected_) return;
    reconnecting_ = true;
    mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    wait_writable();
}

// A host name is looked up here, on the loop, and libmosquitto gets the
// address: its own lookup blocks, and would hold every unit up for as long
// as the resolver takes.
void Link::connect() {
    if (stopping_) return;
    session_ = true;
    boost::system::error_code numeric;
    boost::asio::ip::make_address(config_.host, numeric);
    if (!numeric) {
        connect_to(config_.host);
        return;
    }
    resolver_.async_resolve(
        config_.host, std::to_string(config_.port), boost::asio::ip::tcp::resolver::numeric_service,
        [this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code &ec,
                                                   const boost::asio::ip::tcp::resolver::results_type &found) {
            if (alive.expired() || stopping_ || !session_) return;
            if (ec || found.empty()) {
                down("cannot look up " + config_.host + ": " + (ec ? ec.message() : std::string("no address")));
                return;
            }
            // One address per try, the next at each retry (a name may give
            // ::1 and 127.0.0.1, with the broker on one of them).
            auto it = found.begin();
            std::advance(it, static_cast<long>(tries_++ % found.size()));
            connect_to(it->endpoint().address().to_string());
        });
}

void Link::connect_to(const std::string &host) {
    if (!callbacks_.connecting) return connect_now(host);
    callbacks_.connecting([this, host, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired() && !stopping_ && session_) connect_now(host);
    });
}

void Link::connect_now(const std::string &host) {
    int rc = mosquitto_connect_async(mosq_, host.c_str(), config_.port, keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        down(error_text(rc));
        return;
    }
    watch_socket();
    tick();
}

void Link::watch_socket() {
    int fd = mosquitto_socket(mosq_);
    int mine = fd < 0 ? -1 : dup(fd);
    if (mine < 0) {
        down("no socket");
        return;
    }
    // A duplicate, so that libmosquitto closing its socket never leaves
    // the loop waiting on a number that another socket may take.
    socket_ = std::make_unique<boost::asio::posix::stream_descriptor>(loop_, mine);
    wait_readable();
    wait_writable();
}

void Link::wait_readable() {
    if (!socket_ || reading_) return;
    reading_ = true;
    socket_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code &ec) {
                            if (alive.expired()) return;
                            reading_ = false;
                            if (ec) return;
                            // libmosquitto reads a few packets at a time, and the
                            // loop's wait sees only data that arrives after it
                            // began: what is already here is read now.
                            int rc = MOSQ_ERR_SUCCESS;
                            do rc = mosquitto_loop_read(mosq_, 1);
                            while (rc == MOSQ_ERR_SUCCESS && socket_ && bytes_waiting());
                            after_io(rc);
                            wait_readable();
                        });
}

void Link::wait_writable() {
    if (!socket_ || writing_ || !mosquitto_want_write(mosq_)) return;
    writing_ = true;
    socket_->async_wait(boost::asio::posix::stream_descriptor::wait_write,
                        [this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code &ec) {
                            if (alive.expired()) return;
                            writing_ = false;
                            if (ec) return;
                            after_io(mosquitto_loop_write(mosq_, 1));
                        });
}

bool Link::bytes_waiting() const {
    int n = 0;
    return ioctl(socket_->native_handle(), FIONREAD, &n) == 0 && n > 0;
}

void Link::after_io(int rc) {
    if (rc != MOSQ_ERR_SUCCESS) {
        down(error_text(rc));
        return;
    }
    wait_writable();
}

void Link::tick() {
    misc_.expires_after(std::chrono::seconds(1));
    misc_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code &ec) {
        if (ec || alive.expired() || !session_) return;
        int rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
            down(error_text(rc));
            return;
        }
        // A keepalive that went unanswered ends the session inside loop_misc.
        if (!session_) return;
        wait_writable();
        tick();
    });
}

void Link::release_socket() {
    if (!socket_) return;
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    socket_->close(ignored);
    socket_.reset();
    reading_ = writing_ = false;
}

void Link::down(const std::string &why) {
    if (!session_) return;
    session_ = false;
    misc_.cancel();
    release_socket();
    bool was = connected_;
    connected_ = false;
    unacked_.clear();
    if (stopping_) {
        if (stopped_) {
            auto done = std::move(stopped_);
            stopped_ = nullptr;
            boost::asio::post(loop_, std::move(done));
        }
        return;
    }
    std::string where = config_.host + ":" + std::to_string(config_.port);
    if (was && reconnecting_) {
        reconnecting_ = false;
        log_.note("disconnected from the broker at " + where + " on purpose; connecting again");
        if (callbacks_.lost) callbacks_.lost();
        backoff_ = backoff_min;
        retry_later();
        return;
    }
    if (was) {
        log_.warn("broker lost at " + where + ": " + why);
        if (callbacks_.lost) callbacks_.lost();
    } else if (!reported_failure_) {
        log_.warn("no broker at " + where + ": " + why + "; trying again");
    }
    reported_failure_ = true;
    retry_later();
}

void Link::retry_later() {
    // +-20 % so that many daemons that lost one broker don't return at once.
    auto base = backoff_.count();
    std::uniform_int_distribution<long> spread(base * 8 / 10, base * 12 / 10);
    retry_.expires_after(std::chrono::milliseconds(spread(jitter_)));
    backoff_ = std::min(backoff_ * 2, backoff_max);
    retry_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code &ec) {
        if (!ec && !alive.expired()) connect();
    });
}

void Link::stop(std::function<void()> done) {
    stopping_ = true;
    retry_.cancel();
    resolver_.cancel();
    if (!session_ || !connected_) {
        session_ = false;
        misc_.cancel();
        release_socket();
        boost::asio::post(loop_, std::move(done));
        return;
    }
    stopped_ = std::move(done);
    // The DISCONNECT goes after what is queued; on_disconnect follows once it is written.
    mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    wait_writable();
}

bool Link::publish(const Publish &m, const std::string &what) {
    if (!connected_) return false;
    mosquitto_property *props = nullptr;
    if (!m.correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m.correlation.data(),
                                      static_cast<uint16_t>(std::min<size_t>(m.correlation.size(), 65535)));
    int mid = 0;
    int rc = mosquitto_publish_v5(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(),
                                  m.qos, m.retain, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST)
            log_.warn("cannot publish on " + m.topic + ": " + error_text(rc));
        return false;
    }
    unacked_[mid] = {m.topic, what, m.retain};
    wait_writable();
    return true;
}

bool Link::subscribe(const std::string &filter, bool no_retained) {
    if (!connected_) return false;
    int options = no_retained ? (MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_NEVER) : 0;
    int rc = mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, options, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) log_.warn("cannot subscribe to " + filter + ": " + error_text(rc));
    wait_writable();
    return rc == MOSQ_ERR_SUCCESS;
}

bool Link::unsubscribe(const std::string &filter) {
    if (!connected_) return false;
    int rc = mosquitto_unsubscribe_v5(mosq_, nullptr, filter.c_str(), nullptr);
    wait_writable();
    return rc == MOSQ_ERR_SUCCESS;
}

void Link::on_connect(mosquitto *, void *p, int rc, int, const mosquitto_property *) {
    Link &self = *static_cast<Link *>(p);
    std::string where = self.config_.host + ":" + std::to_string(self.config_.port);
    if (rc != 0) {
        if (!self.refused_)
            self.log_.err("the broker at " + where + " refused the connection: " + mosquitto_reason_string(rc));
        self.refused_ = true;
        return; // it closes the connection; down() retries
    }
    self.log_.note(std::string(self.ever_connected_ ? "broker back at " : "broker connected at ") + where);
    self.connected_ = true;
    self.refused_topics_.clear();
    self.ever_connected_ = true;
    self.reported_failure_ = self.refused_ = self.reconnecting_ = false;
    self.backoff_ = backoff_min;
    self.tries_ = 0;
    if (self.callbacks_.connected) self.callbacks_.connected();
}

void Link::on_disconnect(mosquitto *, void *p, int rc, const mosquitto_property *) {
    Link &self = *static_cast<Link *>(p);
    self.down(rc == 0 ? std::string("disconnected") : error_text(rc));
}

// A broker that refuses a publish (its ACL, say) says so only here. Each
// refused reply is logged; a retained topic once per connection, as its
// updates would be refused all alike.
void Link::on_publish(mosquitto *, void *p, int mid, int reason, const mosquitto_property *) {
    Link &self = *static_cast<Link *>(p);
    auto it = self.unacked_.find(mid);
    if (it == self.unacked_.end()) return;
    Unacked sent = std::move(it->second);
    self.unacked_.erase(it);
    if (reason < 0x80) return; // success, "no matching subscribers" included
    if (sent.retain && !self.refused_topics_.insert(sent.topic).second) return;
    self.log_.warn("the broker refused " + sent.what + " on " + sent.topic + ": " + mosquitto_reason_string(reason) +
                   " (reason code " + std::to_string(reason) + ")");
}

void Link::on_message(mosquitto *, void *p, const mosquitto_message *m, const mosquitto_property *props) {
    Link &self = *static_cast<Link *>(p);
    Message msg;
    msg.topic = m->topic;
    if (m->payloadlen > 0)
        msg.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    msg.retain = m->retain;
    char *response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
        msg.response_topic = response;
        free(response);
    }
    void *data = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
        msg.correlation.assign(static_cast<const char *>(data), length);
        free(data);
    }
    uint32_t expiry = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false)) msg.expiry_s = expiry;
    if (self.callbacks_.message) self.callbacks_.message(msg);
}

} // namespace karveld::mqtt
