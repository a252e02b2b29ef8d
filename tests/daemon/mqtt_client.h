// A libmosquitto MQTT 5 client for tests: it connects to a broker,
// subscribes, publishes (with response topic, correlation data and message
// expiry) and keeps every message it receives, to wait on.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct Received {
    std::string topic, payload;
    bool retain = false;
    int qos = 0; // as delivered: the lower of the publish's and the subscription's
    std::string correlation;
    std::chrono::steady_clock::time_point at; // when it arrived
};

class MqttClient {
public:
    // With a username, the broker's ACL for that user applies.
    MqttClient(const std::string &host, int port, const std::string &id = "", const std::string &username = "",
               const std::string &password = "") {
        mosquitto_lib_init();
        static int count = 0;
        std::string name = id.empty() ? "test-client-" + std::to_string(getpid()) + "-" + std::to_string(++count) : id;
        m_ = mosquitto_new(name.c_str(), true, this);
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_v5_callback_set(m_, [](mosquitto *, void *self, int rc, int, const mosquitto_property *) {
            auto *c = static_cast<MqttClient *>(self);
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->connected_ = rc == 0;
            c->changed_.notify_all();
        });
        mosquitto_subscribe_v5_callback_set(
            m_, [](mosquitto *, void *self, int, int, const int *, const mosquitto_property *) {
                auto *c = static_cast<MqttClient *>(self);
                std::lock_guard<std::mutex> lock(c->mutex_);
                c->subacks_++;
                c->changed_.notify_all();
            });
        mosquitto_message_v5_callback_set(
            m_, [](mosquitto *, void *self, const mosquitto_message *msg, const mosquitto_property *props) {
                auto *c = static_cast<MqttClient *>(self);
                Received r;
                r.at = std::chrono::steady_clock::now();
                r.topic = msg->topic;
                if (msg->payloadlen > 0)
                    r.payload.assign(static_cast<const char *>(msg->payload), (size_t)msg->payloadlen);
                r.retain = msg->retain;
                r.qos = msg->qos;
                void *data = nullptr;
                uint16_t len = 0;
                if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
                    r.correlation.assign(static_cast<const char *>(data), len);
                    free(data);
                }
                std::lock_guard<std::mutex> lock(c->mutex_);
                c->received_.push_back(r);
                c->changed_.notify_all();
            });
        if (!username.empty()) mosquitto_username_pw_set(m_, username.c_str(), password.c_str());
        mosquitto_connect(m_, host.c_str(), port, 30);
        mosquitto_loop_start(m_);
    }
    ~MqttClient() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    bool wait_connected(int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return connected_; });
    }

    // Subscribes and waits for the broker's acknowledgement; messages keep
    // the retain flag they were published with.
    bool subscribe(const std::string &filter) {
        int before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            before = subacks_;
        }
        if (mosquitto_subscribe_v5(m_, nullptr, filter.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr) !=
            MOSQ_ERR_SUCCESS)
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subacks_ > before; });
    }

    struct Options {
        bool retain = false;
        std::string response_topic, correlation;
        std::optional<uint32_t> expiry_s;
    };
    bool publish(const std::string &topic, const std::string &payload, const Options &o) {
        mosquitto_property *props = nullptr;
        if (!o.response_topic.empty())
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, o.response_topic.c_str());
        if (!o.correlation.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, o.correlation.data(),
                                          (uint16_t)o.correlation.size());
        if (o.expiry_s) mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, *o.expiry_s);
        int rc =
            mosquitto_publish_v5(m_, nullptr, topic.c_str(), (int)payload.size(), payload.data(), 1, o.retain, props);
        mosquitto_property_free_all(&props);
        return rc == MOSQ_ERR_SUCCESS;
    }
    bool publish(const std::string &topic, const std::string &payload, bool retain = false) {
        Options o;
        o.retain = retain;
        return publish(topic, payload, o);
    }

    // The first message at or after index `from` on topic whose payload
    // passes `ok` (any payload when ok is empty).
    std::optional<Received> wait_for(const std::string &topic, std::function<bool(const std::string &)> ok = {},
                                     int ms = 10000, size_t from = 0) {
        return wait_message([&](const Received &r) { return r.topic == topic && (!ok || ok(r.payload)); }, ms, from);
    }
    std::optional<Received> wait_for(const std::string &topic, const std::string &payload, int ms = 10000,
                                     size_t from = 0) {
        return wait_for(
            topic, [payload](const std::string &p) { return p == payload; }, ms, from);
    }

    // The first message at or after index from that passes ok.
    std::optional<Received> wait_message(std::function<bool(const Received &)> ok, int ms = 10000, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Received> found;
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (size_t i = from; i < received_.size(); i++)
                if (ok(received_[i])) {
                    found = received_[i];
                    return true;
                }
            return false;
        });
        return found;
    }

    // Any message on topic at or after index from.
    std::optional<Received> next(const std::string &topic, int ms = 10000, size_t from = 0) {
        return wait_for(topic, std::function<bool(const std::string &)>(), ms, from);
    }

    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_.size();
    }
    // The latest payload on topic ("" when none came).
    std::string last(const std::string &topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = received_.rbegin(); it != received_.rend(); ++it)
            if (it->topic == topic) return it->payload;
        return "";
    }

private:
    mosquitto *m_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    int subacks_ = 0;
    std::vector<Received> received_;
};
