#include "room.h"

#include "shared/neighbour.h"

namespace karveld::sparkplug {

namespace {

std::uint64_t ms_of(std::chrono::system_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
std::uint64_t now_ms() { return ms_of(std::chrono::system_clock::now()); }

} // namespace

SparkplugRoom::SparkplugRoom(Daemon &daemon)
    : loop_(daemon.loop), engine_(daemon.engine), config_(daemon.config), log_(daemon.log), memory_(daemon.memory),
      figures_(&daemon.figures), topics_(daemon.config.sparkplug.group_id, daemon.config.sparkplug.edge_node_id),
      pending_(daemon.loop, [this](const std::set<std::string> &ids) {
          for (const std::string &id : ids)
              if (auto it = units_.find(id); it != units_.end()) publish_unit(it->second);
      }) {
    mqtt::Link::Callbacks cb;
    cb.connecting = [this](std::function<void()> go) { connecting(std::move(go)); };
    cb.connected = [this] { connected(); };
    cb.lost = [this] { lost(); };
    cb.message = [this](const mqtt::Message &m) { message(m); };
    // Sparkplug's death certificate is never retained: a host that comes
    // later learns of the node from its next birth.
    link_ = std::make_unique<mqtt::Link>(loop_, config_.sparkplug.broker, log_,
                                         mqtt::Will{topics_.node("NDEATH"), node_death(), false}, cb);
}

SparkplugRoom::~SparkplugRoom() = default;

void SparkplugRoom::start() {
    subscription_ = engine_.subscribe(guard_.wrap([this](const std::vector<engine::UnitState> &states) {
        auto now = std::chrono::system_clock::now();
        for (const engine::UnitState &s : states) {
            Unit &u = units_[s.id];
            u.state = s;
            u.time = now;
        }
    }),
                                      guard_.wrap([this](const engine::Event &e) { event(e); }));
    // A unit's MAC found in the neighbour table after its birth goes out as data.
    neighbour_watch_ = neighbours().watch(loop_, guard_.wrap([this] {
        for (auto &[id, u] : units_)
            if (!stopping_ && u.born && unit_mac(u.state) != u.state.mac) publish_unit(u);
    }));
    link_->start();
}

// The node's death, then the clean disconnect (which sends no will).
void SparkplugRoom::stop(std::function<void()> done) {
    stopping_ = true;
    subscription_.reset();
    neighbour_watch_.reset();
    if (link_->connected()) publish(topics_.node("NDEATH"), node_death(), "the node's death", 1);
    link_->stop(std::move(done));
}

// The connection's keys stay as they started; the units follow through
// the engine's unit_added and unit_removed events.
void SparkplugRoom::reload(const Config &config) {
    SparkplugSection keep = config_.sparkplug;
    config_ = config;
    config_.sparkplug = keep;
}

// Each CONNECT is a new session: the next bdSeq, on disk before the
// broker can hold it as the will, so that no later start uses it again.
void SparkplugRoom::connecting(std::function<void()> go) {
    std::optional<std::string> last = memory_ ? memory_->get(kinds::sparkplug_bd_seq, "bdSeq") : last_bd_seq_;
    bd_seq_ = next_bd_seq(last);
    last_bd_seq_ = std::to_string(bd_seq_);
    link_->set_will(node_death());
    if (!memory_) return go();
    memory_->put(kinds::sparkplug_bd_seq, "bdSeq", *last_bd_seq_);
    // A disk that refuses it for now holds up no connection: the store
    // keeps trying, and the log says so.
    memory_->sync(guard_.wrap([go = std::move(go)](bool) { go(); }));
}

// Commands are subscribed before the birth, so that none sent after it is
// missed; with a primary host the birth waits for its STATE.
void SparkplugRoom::connected() {
    born_ = false;
    host_online_ = false;
    link_->subscribe(topics_.node_commands(), true);
    link_->subscribe(topics_.device_commands(), true);
    if (config_.sparkplug.primary_host_id.empty()) birth();
    else link_->subscribe(Topics::host_state(config_.sparkplug.primary_host_id), false);
}

void SparkplugRoom::lost() {
    born_ = false;
    for (auto &[id, u] : units_) u.born = false;
}

std::string SparkplugRoom::node_death() const {
    return encode({{bd_seq_metric, static_cast<std::int64_t>(bd_seq_)}}, now_ms(), std::nullopt);
}

// Births, data and a unit's death at QoS 0, as Sparkplug asks (a host
// that misses one sees the gap in seq and asks for a rebirth); the node's
// death at QoS 1, as its will.
bool SparkplugRoom::publish(const std::string &topic, const std::string &payload, const std::string &what, int qos) {
    return link_->publish({topic, payload, false, {}, qos}, what);
}

// The NBIRTH (seq 0, this connection's bdSeq), then a DBIRTH for every
// unit that has been read and answers.
void SparkplugRoom::birth() {
    if (stopping_ || !link_->connected()) return;
    born_ = true;
    publish(topics_.node("NBIRTH"), encode(node_metrics(bd_seq_, KARVELD_VERSION), now_ms(), seq_.birth(), true),
            "the node's birth");
    for (auto &[id, u] : units_) {
        u.born = false;
        publish_unit(u);
    }
}

void SparkplugRoom::device_death(Unit &u) {
    if (!u.born) return;
    u.born = false;
    publish(topics_.device("DDEATH", u.state.id), encode({}, now_ms(), seq_.next()), "a unit's death");
}

// A unit's news to the host: its DBIRTH once it answers (again, after a
// change of its channel kinds or its configuration), then DDATA with what
// changed, its DDEATH when it stops answering.
void SparkplugRoom::publish_unit(Unit &u) {
    if (!born_ || !link_->connected()) return;
    if (!u.state.known || !u.state.online) return device_death(u);
    u.state.mac = unit_mac(u.state);
    std::vector<Metric> now = unit_metrics(u.state);
    const std::string &id = u.state.id;
    if (!u.born || u.rebirth || !same_names(u.published, now)) {
        u.born = true;
        u.rebirth = false;
        u.published = now;
        publish(topics_.device("DBIRTH", id), encode(now, now_ms(), seq_.next(), true, ms_of(u.time)),
                "a unit's birth");
        return;
    }
    std::vector<Metric> changed = changed_metrics(u.published, now);
    u.published = std::move(now);
    if (!changed.empty())
        publish(topics_.device("DDATA", id), encode(changed, now_ms(), seq_.next(), false, ms_of(u.time)),
                "a unit's data");
}

void SparkplugRoom::event(const engine::Event &e) {
    if (e.kind == engine::EventKind::unit_removed) {
        auto it = units_.find(e.unit);
        if (it == units_.end()) return;
        device_death(it->second);
        units_.erase(it);
        pending_.erase(e.unit);
        return;
    }
    Unit &u = units_[e.unit];
    // New, or changed by a reload: its name may differ.
    if (e.kind == engine::EventKind::unit_added) u.rebirth = true;
    u.state = e.state;
    u.time = e.wall;
    pending_.add(e.unit);
}

void SparkplugRoom::message(const mqtt::Message &m) {
    if (stopping_) return;
    if (!config_.sparkplug.primary_host_id.empty() && m.topic == Topics::host_state(config_.sparkplug.primary_host_id))
        return host_state(m.payload);
    if (m.topic == topics_.node_commands()) {
        NodeCommand c = decode_node_command(m.payload);
        if (!c.refused.empty()) {
            log_.folded(Log::warning, "sparkplug refused " + m.topic + " " + c.refused, "NCMD refused: " + c.refused);
            return;
        }
        // With a primary host, only while it is online: a birth is for it.
        if (born_) {
            log_.inf("sparkplug: rebirth asked for; NBIRTH and every DBIRTH again");
            birth();
        }
        return;
    }
    if (std::optional<std::string> unit = topics_.command_unit(m.topic)) device_command(m.topic, *unit, m.payload);
}

// Sparkplug's primary host rules: births only while it says it is online;
// when it goes offline the node dies and connects again, to wait there.
// A STATE older than the last one seen is stale and changes nothing.
void SparkplugRoom::host_state(const std::string &payload) {
    std::optional<HostState> s = parse_host_state(payload);
    if (!s) {
        log_.folded(Log::warning, "sparkplug bad STATE", "the primary host's STATE is not its JSON: ignored");
        return;
    }
    if (s->timestamp < host_time_) return;
    host_time_ = s->timestamp;
    host_online_ = s->online;
    if (host_online_ && !born_) {
        log_.note("sparkplug: the primary host " + config_.sparkplug.primary_host_id + " is online; births follow");
        birth();
    } else if (!host_online_ && born_) {
        log_.note("sparkplug: the primary host " + config_.sparkplug.primary_host_id +
                  " is offline; the node dies until it is back");
        publish(topics_.node("NDEATH"), node_death(), "the node's death", 1);
        born_ = false;
        link_->reconnect();
    }
}

void SparkplugRoom::device_command(const std::string &topic, const std::string &unit, const std::string &payload) {
    auto it = units_.find(unit);
    if (it == units_.end()) {
        log_.folded(Log::warning, "sparkplug refused " + topic, "DCMD on " + topic + " refused: no unit " + unit);
        return;
    }
    DeviceCommand c = decode_device_command(payload, it->second.state);
    if (!c.refused.empty()) {
        log_.folded(Log::warning, "sparkplug refused " + topic + " " + c.refused,
                    "DCMD on " + topic + " refused: " + c.refused);
        return;
    }
    engine_.set_channels(
        unit, c.mask, c.values, engine::Wait::none(), guard_.wrap([this, topic](const engine::CommandResult &r) {
            if (figures_) figures_->answered(engine::source::sparkplug, r.result);
            if (r.result != 0)
                log_.folded(Log::warning, "sparkplug failed " + topic + " " + engine::code_name(r.result),
                            "DCMD on " + topic + " failed: " + engine::code_name(r.result) + " (" +
                                engine::code_description(r.result) + ")");
        }),
        engine::source::sparkplug);
}

} // namespace karveld::sparkplug
