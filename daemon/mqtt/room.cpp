#include "room.h"

#include <boost/asio/post.hpp>

#include "shared/neighbour.h"
#include "shared/state_json.h"

namespace karveld::mqtt {

MqttRoom::MqttRoom(Daemon &daemon)
    : loop_(daemon.loop), engine_(daemon.engine), config_(daemon.config), log_(daemon.log), memory_(daemon.memory),
      figures_(&daemon.figures), topics_(daemon.config),
      dashboard_(daemon.config.web.enabled ? daemon.config.web.public_url : ""),
      pending_(daemon.loop, [this](const std::set<std::string> &ids) { flush(ids); }), rediscovery_(daemon.loop) {
    Link::Callbacks cb;
    cb.connected = [this] { connected(); };
    cb.lost = [this] { lost(); };
    cb.message = [this](const Message &m) { message(m); };
    link_ = std::make_unique<Link>(loop_, config_.mqtt, log_, Will{topics_.bridge_availability(), "offline", true}, cb);
}

MqttRoom::~MqttRoom() = default;

void MqttRoom::start() {
    subscription_ = engine_.subscribe(guard_.wrap([this](const std::vector<engine::UnitState> &states) {
        auto now = std::chrono::system_clock::now();
        for (const engine::UnitState &s : states) units_[s.id] = Unit{s, now, std::nullopt, {}};
    }),
                                      guard_.wrap([this](const engine::Event &e) { event(e); }));
    // A unit's MAC found in the neighbour table after its state went out
    // goes out too, with its discovery message.
    neighbour_watch_ = neighbours().watch(loop_, guard_.wrap([this] {
        for (auto &[id, u] : units_)
            if (!stopping_ && unit_mac(u.state) != u.state.mac) publish_unit(u);
    }));
    if (figures_) figures_->mqtt_enabled = true;
    // Until the broker answers it is gone, as far as the failsafe goes.
    lost_at_ = std::chrono::steady_clock::now();
    arm_failsafes();
    link_->start();
}

void MqttRoom::stop(std::function<void()> done) {
    stopping_ = true;
    subscription_.reset();
    neighbour_watch_.reset();
    failsafes_.clear();
    rediscovery_.cancel();
    // Offline on purpose, before the clean disconnect (which sends no will).
    link_->publish({topics_.bridge_availability(), "offline", true, {}});
    link_->stop(std::move(done));
}

// [daemon] and [mqtt] stay as they started (the reload said which wait
// for a restart); the units follow.
void MqttRoom::reload(const Config &config) {
    MqttSection keep = config_.mqtt;
    DaemonSection keep_daemon = config_.daemon;
    for (const UnitSection &u : config_.units)
        if (!config.find_unit(u.unit.id))
            for (const std::string &f : topics_.command_filters(u.unit.id)) link_->unsubscribe(f);
    for (const UnitSection &u : config.units)
        if (!config_.find_unit(u.unit.id))
            for (const std::string &f : topics_.command_filters(u.unit.id)) link_->subscribe(f, true);
    config_ = config;
    config_.mqtt = keep;
    config_.daemon = keep_daemon;
    failsafes_.clear();
    if (!link_->connected()) arm_failsafes();
    // A device class, a press input or a counter may have changed with no
    // change the engine sees: each device message is made again, and sent
    // when it differs.
    for (auto &[id, u] : units_) {
        u.discovered.reset();
        publish_discovery(u, false);
    }
}

// Everything retained again: the broker may have lost it (a restart
// without persistence), and this connection's cache starts empty.
void MqttRoom::connected() {
    if (figures_) figures_->mqtt_connected = true;
    published_.clear();
    failsafes_.clear();
    retained(topics_.bridge_availability(), "online");
    for (const UnitSection &u : config_.units)
        for (const std::string &f : topics_.command_filters(u.unit.id)) link_->subscribe(f, true);
    if (config_.mqtt.homeassistant) link_->subscribe(topics_.ha_status(), false);
    // Units retained before, here or in an earlier run, and no longer
    // configured: gone while the daemon was stopped, or removed since.
    if (memory_)
        for (const auto &[id, value] : memory_->table(kinds::mqtt_units))
            if (!config_.find_unit(id)) to_clear_.insert(id);
    for (const std::string &id : to_clear_) clear_unit(id);
    to_clear_.clear();
    for (auto &[id, u] : units_) {
        u.discovered.reset();
        publish_unit(u);
    }
    publish_bridge(false);
}

void MqttRoom::lost() {
    if (figures_) {
        figures_->mqtt_connected = false;
        ++figures_->mqtt_losses;
    }
    lost_at_ = std::chrono::steady_clock::now();
    arm_failsafes();
}

void MqttRoom::arm_failsafes() {
    if (stopping_) return;
    for (const UnitSection &s : config_.units)
        if (s.failsafe_after.count() > 0) arm_failsafe(s);
}

// Writes the unit's failsafe outputs once the broker has been gone for
// failsafe_after; a unit that can't take them then is tried again every
// few seconds while the broker stays away.
void MqttRoom::arm_failsafe(const UnitSection &s) {
    auto timer = std::make_unique<boost::asio::steady_timer>(loop_);
    timer->expires_at(std::max(lost_at_ + s.failsafe_after, std::chrono::steady_clock::now()));
    std::string id = s.unit.id;
    std::uint8_t outputs = s.failsafe_outputs;
    auto seconds = s.failsafe_after.count();
    timer->async_wait(guard_.wrap([this, id, outputs, seconds](const boost::system::error_code &ec) {
        if (ec || link_->connected() || stopping_) return;
        engine_.set_outputs(
            id, outputs, engine::Wait::none(),
            guard_.wrap([this, id, outputs, seconds](const engine::CommandResult &r) {
                if (figures_) figures_->answered(engine::source::failsafe, r.result);
                if (link_->connected() || stopping_) return;
                if (r.result == 0) {
                    log_.warn("failsafe: the broker has been gone " + std::to_string(seconds) + " s; unit " + id +
                              " set to outputs " + std::to_string(outputs));
                    return;
                }
                log_.warn("failsafe: unit " + id +
                          " did not take its failsafe outputs: " + engine::code_name(r.result) + "; trying again");
                auto &t = failsafes_[id];
                t = std::make_unique<boost::asio::steady_timer>(loop_);
                t->expires_after(std::chrono::seconds(5));
                if (const UnitSection *again = config_.find_unit(id))
                    t->async_wait(guard_.wrap([this, copy = *again](const boost::system::error_code &e2) {
                        if (!e2) arm_failsafe(copy);
                    }));
            }),
            engine::source::failsafe);
    }));
    failsafes_[id] = std::move(timer);
}

void MqttRoom::retained(const std::string &topic, const std::string &payload) {
    auto it = published_.find(topic);
    if (it != published_.end() && it->second == payload) return;
    if (link_->publish({topic, payload, true, {}})) published_[topic] = payload;
}

void MqttRoom::publish_unit(Unit &u) {
    if (!link_->connected()) return;
    // A unit given by its IP address: its MAC from the neighbour table, for
    // Home Assistant's connections as for the state.
    u.state.mac = unit_mac(u.state);
    const engine::UnitState &s = u.state;
    std::vector<Retained> messages = unit_messages(topics_, s, u.time);
    // Remembered before its first retained topic goes out. Until the unit
    // answers only its availability is due: the rest stays as it was.
    Remembered r = remembered(s.id);
    if (s.known) {
        std::set<std::string> now;
        for (const Retained &m : messages) now.insert(m.topic);
        // A cover or a counter taken out of the configuration: its topics go.
        for (const std::string &t : r.topics)
            if (!now.count(t)) clear_topic(t);
        r.topics = std::move(now);
    } else {
        for (const Retained &m : messages) r.topics.insert(m.topic);
    }
    remember(s.id, r);
    for (const Retained &m : messages) retained(m.topic, m.payload);
    publish_discovery(u, false);
}

// Read from the memory once, then kept here: a unit's topics go out at
// every change of its state.
Remembered MqttRoom::remembered(const std::string &id) {
    auto it = remembered_.find(id);
    if (it != remembered_.end()) return it->second;
    std::optional<std::string> text = memory_ ? memory_->get(kinds::mqtt_units, id) : std::nullopt;
    return remembered_[id] = text ? parse_remembered(*text) : Remembered{};
}

void MqttRoom::remember(const std::string &id, const Remembered &r) {
    auto it = remembered_.find(id);
    if (it != remembered_.end() && it->second == r && (!memory_ || memory_->get(kinds::mqtt_units, id))) return;
    remembered_[id] = r;
    if (memory_) memory_->put(kinds::mqtt_units, id, remembered_text(r));
}

void MqttRoom::clear_topic(const std::string &topic) {
    link_->publish({topic, "", true, {}});
    published_.erase(topic);
}

// After the first good exchange, and again when the kinds change or when
// Home Assistant says it came back (again).
void MqttRoom::publish_discovery(Unit &u, bool again) {
    if (!config_.mqtt.homeassistant || !u.state.known || !link_->connected()) return;
    if (!again && u.discovered == u.state.photocouplers && u.discovered_mac == u.state.mac) return;
    std::string topic = topics_.discovery(u.state.id);
    const UnitSection *section = config_.find_unit(u.state.id);
    Remembered r = remembered(u.state.id);
    // Every component sent before and gone now goes out as its platform
    // alone, for as long as the unit is remembered, so that a Home
    // Assistant that was away meanwhile removes it too.
    nlohmann::json message = discovery_message(topics_, u.state, section ? *section : UnitSection{}, KARVELD_VERSION,
                                               dashboard_, r.components);
    std::string payload = message.dump();
    auto sent = published_.find(topic);
    if (!again && sent != published_.end() && sent->second == payload) {
        u.discovered = u.state.photocouplers;
        u.discovered_mac = u.state.mac;
        return;
    }
    r.components = discovery_components(message);
    remember(u.state.id, r);
    if (link_->publish({topic, payload, true, {}})) {
        published_[topic] = payload;
        u.discovered = u.state.photocouplers;
        u.discovered_mac = u.state.mac;
    }
}

// The daemon's own topics: how many of its units answer, and its Home
// Assistant device (again: published even when unchanged).
void MqttRoom::publish_bridge(bool again) {
    if (!link_->connected()) return;
    publish_bridge_state();
    if (!config_.mqtt.homeassistant) return;
    if (again) published_.erase(topics_.bridge_discovery());
    retained(topics_.bridge_discovery(), bridge_discovery_message(topics_, KARVELD_VERSION, dashboard_).dump());
}

// How many units there are and how many are online: counted again only
// when one came, went or changed availability, not for every change.
void MqttRoom::publish_bridge_state() {
    bridge_dirty_ = false;
    int online = 0;
    for (const auto &[id, u] : units_) online += u.state.known && u.state.online;
    retained(topics_.bridge_state(), nlohmann::json{{"units", units_.size()}, {"units_online", online}}.dump());
}

// A unit taken out of the configuration: empty retained messages remove
// its topics from the broker and its entities from Home Assistant.
void MqttRoom::clear_unit(const std::string &id) {
    if (!link_->connected()) {
        to_clear_.insert(id);
        return;
    }
    std::set<std::string> topics = remembered(id).topics;
    topics.insert({topics_.availability(id), topics_.state(id)});
    // Counts too: a daemon before they were remembered may have left them.
    for (int n = 1; n <= 7; n++) topics.insert({topics_.channel(id, n), topics_.count(id, n)});
    if (config_.mqtt.homeassistant) topics.insert(topics_.discovery(id));
    for (const std::string &t : topics) clear_topic(t);
    remembered_.erase(id);
    if (memory_) memory_->erase(kinds::mqtt_units, id);
}

void MqttRoom::event(const engine::Event &e) {
    if (e.kind == engine::EventKind::unit_removed) {
        units_.erase(e.unit);
        // A unit whose address changed comes back at once under the same
        // id: clearing it would delete its Home Assistant device.
        if (!config_.find_unit(e.unit)) clear_unit(e.unit);
        publish_bridge(false);
        return;
    }
    // A gesture is news of its moment, never retained: one that comes
    // while the broker is away is gone (its rules ran in the engine).
    if (e.kind == engine::EventKind::press && link_->connected())
        link_->publish(press_message(topics_, e), "the press event of " + e.unit);
    Unit &u = units_[e.unit];
    if (e.kind == engine::EventKind::unit_added) {
        // New, or changed by a reload: its name or channel names may differ.
        to_clear_.erase(e.unit);
        u.discovered.reset();
    }
    if (e.kind == engine::EventKind::unit_added || e.kind == engine::EventKind::availability_changed)
        bridge_dirty_ = true;
    u.state = e.state;
    u.time = e.wall;
    pending_.add(e.unit);
}

void MqttRoom::flush(const std::set<std::string> &ids) {
    for (const std::string &id : ids) {
        auto it = units_.find(id);
        if (it != units_.end()) publish_unit(it->second);
    }
    if (bridge_dirty_ && link_->connected()) publish_bridge_state();
}

void MqttRoom::message(const Message &m) {
    if (stopping_) return;
    if (m.topic == topics_.ha_status()) {
        if (m.payload == "online" && config_.mqtt.homeassistant && !rediscovery_pending_) {
            // A burst of "online" (several Home Assistants, or a flapping
            // one) gives one republish, a moment after the first of them.
            rediscovery_pending_ = true;
            rediscovery_.expires_after(rediscovery_delay);
            rediscovery_.async_wait(guard_.wrap([this](const boost::system::error_code &ec) {
                rediscovery_pending_ = false;
                if (ec || stopping_) return;
                log_.inf("Home Assistant is online; discovery published again");
                for (auto &[id, u] : units_) publish_discovery(u, true);
                publish_bridge(true);
            }));
        }
        return;
    }
    Decision d = decide(topics_, m);
    if (d.warning) {
        if (d.warning->fold.empty()) log_.warn(d.warning->text);
        else log_.folded(Log::warning, d.warning->fold, d.warning->text);
    }
    if (d.reply) {
        engine::CommandResult r;
        r.result = *d.reply;
        reply(m, r);
    }
    if (d.command) command(m, *d.command, d.wait);
}

void MqttRoom::command(const Message &m, const Command &c, engine::Wait wait) {
    auto done = guard_.wrap([this, m](const engine::CommandResult &r) {
        if (r.result != 0)
            log_.folded(Log::warning, "mqtt failed " + m.topic + " " + engine::code_name(r.result),
                        "command on " + m.topic + " failed: " + engine::code_name(r.result) + " (" +
                            engine::code_description(r.result) + ")");
        reply(m, r);
    });
    switch (c.kind) {
    case Command::set_channel: {
        auto bit = static_cast<std::uint8_t>(1u << (c.channel - 1));
        bool on = c.on;
        if (c.toggle) {
            // The opposite of what the unit last confirmed: a unit that never
            // answered has no state to turn over.
            std::optional<engine::UnitState> now = engine_.unit(c.unit);
            if (!now || !now->known) {
                engine::CommandResult r;
                r.result = now ? engine::ENGINE_UNIT_OFFLINE : engine::ENGINE_UNKNOWN_UNIT;
                done(r);
                return;
            }
            on = !(now->outputs & bit);
        }
        engine_.set_channels(c.unit, bit, on ? bit : 0, wait, done, engine::source::mqtt);
        break;
    }
    case Command::pulse:
        engine_.pulse(c.unit, c.channel, std::chrono::milliseconds(c.value), wait, done, engine::source::mqtt);
        break;
    case Command::set_outputs:
        engine_.set_outputs(c.unit, static_cast<std::uint8_t>(c.value), wait, done, engine::source::mqtt);
        break;
    case Command::reset_count: engine_.reset_count(c.unit, c.channel, done); break;
    case Command::cover:
        engine_.cover(c.unit, c.cover_id, c.action, static_cast<int>(c.value), wait, done, engine::source::mqtt);
        break;
    }
}

// Every command on a set topic is answered here, refused ones too.
void MqttRoom::reply(const Message &m, const engine::CommandResult &r) {
    if (figures_) figures_->answered(engine::source::mqtt, r.result);
    if (!m.response_topic) return;
    nlohmann::json j = {{"result", r.result}, {"result_name", engine::code_name(r.result)}};
    j["outputs"] = r.result == 0 ? nlohmann::json(r.outputs) : nlohmann::json(nullptr);
    link_->publish({*m.response_topic, j.dump(), false, m.correlation}, "the reply to a command on " + m.topic);
}

} // namespace karveld::mqtt
