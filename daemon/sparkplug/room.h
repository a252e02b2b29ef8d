// The Sparkplug B room: karveld as an edge node (docs/SPARKPLUG.md), each
// unit one of its devices. A connection of its own, whose will is the
// node's death; births once connected (or once the primary host says it
// is online), data as the units confirm changes, DCMD writes to relays.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shared/daemon.h"
#include "shared/neighbour.h"
#include "shared/pending_units.h"
#include "shared/room.h"
#include "mqtt/link.h"
#include "sparkplug/metrics.h"
#include "sparkplug/payload.h"
#include "sparkplug/topics.h"

namespace karveld::sparkplug {

class SparkplugRoom : public Room {
public:
    // The daemon's memory keeps the last connection's bdSeq, so that the
    // next one (after a restart too) counts on from it.
    explicit SparkplugRoom(Daemon &daemon);
    ~SparkplugRoom() override;

    const char *name() const override { return "sparkplug"; }
    void start() override;
    void stop(std::function<void()> done) override;
    void reload(const Config &config) override;

private:
    struct Unit {
        engine::UnitState state;
        std::chrono::system_clock::time_point time{}; // when the state last changed
        bool born = false;                            // its DBIRTH went out in this node's session
        bool rebirth = false;                         // its configuration changed: a new DBIRTH
        std::vector<Metric> published; // the metrics as the host last heard them (other names: a new DBIRTH)
    };

    void connecting(std::function<void()> go);
    void connected();
    void lost();
    void message(const mqtt::Message &m);
    void host_state(const std::string &payload);
    void device_command(const std::string &topic, const std::string &unit, const std::string &payload);
    void birth();
    void publish_unit(Unit &u);
    void device_death(Unit &u);
    void event(const engine::Event &e);
    bool publish(const std::string &topic, const std::string &payload, const std::string &what, int qos = 0);
    std::string node_death() const;

    boost::asio::io_context &loop_;
    engine::Engine &engine_;
    Config config_;
    Log &log_;
    Memory *memory_;
    Figures *figures_;
    Topics topics_;
    std::unique_ptr<mqtt::Link> link_;
    std::unique_ptr<engine::Subscription> subscription_;
    std::unique_ptr<NeighbourCache::Watch> neighbour_watch_;
    std::map<std::string, Unit> units_;
    PendingUnits pending_;                   // units with events not yet published
    std::uint8_t bd_seq_ = 0;                // of the current (or last) connection
    std::optional<std::string> last_bd_seq_; // without a memory: the last one here
    Sequence seq_;
    bool born_ = false;           // the NBIRTH went out on this connection
    bool host_online_ = false;    // the primary host's last STATE on this connection
    std::uint64_t host_time_ = 0; // and its timestamp: an older one is stale
    bool stopping_ = false;
    LifeGuard guard_;
};

} // namespace karveld::sparkplug
