// The MQTT room: the engine's units on a broker (the topic tree of
// topics.h), commands from their set topics to the engine, Home
// Assistant's discovery, and the failsafe outputs for when the broker
// stays away.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "shared/daemon.h"
#include "shared/neighbour.h"
#include "shared/pending_units.h"
#include "shared/room.h"
#include "mqtt/link.h"
#include "mqtt/topics.h"

namespace karveld::mqtt {

class MqttRoom : public Room {
public:
    // The daemon's memory keeps the ids of the units whose topics it
    // retained across restarts, so that one gone meanwhile is cleared; its
    // figures count the broker's connection and the commands.
    explicit MqttRoom(Daemon &daemon);
    ~MqttRoom() override;

    const char *name() const override { return "mqtt"; }
    void start() override;
    void stop(std::function<void()> done) override;
    void reload(const Config &config) override;

private:
    struct Unit {
        engine::UnitState state;
        std::chrono::system_clock::time_point time{}; // when the state last changed
        std::optional<std::uint8_t> discovered;       // kinds in the discovery message sent on this connection
        std::string discovered_mac;                   // and the MAC in it
    };

    void connected();
    void lost();
    void message(const Message &m);
    void command(const Message &m, const Command &c, engine::Wait wait);
    void reply(const Message &m, const engine::CommandResult &r);
    void event(const engine::Event &e);
    void flush(const std::set<std::string> &ids);
    void publish_unit(Unit &u);
    void publish_discovery(Unit &u, bool again);
    void publish_bridge(bool again);
    void publish_bridge_state();
    void clear_unit(const std::string &id);
    void clear_topic(const std::string &topic);
    Remembered remembered(const std::string &id);
    void remember(const std::string &id, const Remembered &r);
    void retained(const std::string &topic, const std::string &payload);
    void arm_failsafes();
    void arm_failsafe(const UnitSection &s);

    boost::asio::io_context &loop_;
    engine::Engine &engine_;
    Config config_;
    Log &log_;
    Memory *memory_;
    Figures *figures_;
    Topics topics_;
    std::string dashboard_; // the web room's address for people; "" without one
    std::unique_ptr<Link> link_;
    std::unique_ptr<engine::Subscription> subscription_;
    std::unique_ptr<NeighbourCache::Watch> neighbour_watch_;
    std::map<std::string, Unit> units_;
    std::unordered_map<std::string, std::string> published_; // retained topics sent on this connection
    std::set<std::string> to_clear_;                         // removed units whose topics await the broker
    std::map<std::string, Remembered> remembered_;           // the memory's mqtt.units, as read and last put
    PendingUnits pending_;                                   // units with events not yet published
    bool bridge_dirty_ = false; // a unit came, went or changed availability since the bridge state went out
    std::map<std::string, std::unique_ptr<boost::asio::steady_timer>> failsafes_;
    std::chrono::steady_clock::time_point lost_at_;
    // Home Assistant's "online": one republish of discovery pending at a time.
    static constexpr std::chrono::seconds rediscovery_delay{2};
    boost::asio::steady_timer rediscovery_;
    bool rediscovery_pending_ = false;
    bool stopping_ = false;
    LifeGuard guard_;
};

} // namespace karveld::mqtt
