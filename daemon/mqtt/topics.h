// The topic tree (docs/MQTT.md) and what goes in it: P = topic_prefix,
// U = a unit's id, B = this daemon's id.
//   P/bridge/B/availability   online | offline (the will), retained
//   P/bridge/B/state          {"units": N, "units_online": N}, retained
//   P/U/availability          online | offline, retained
//   P/U/state                 the unit's state as JSON, retained
//   P/U/channel/N             ON | OFF, retained
//   P/U/channel/N/set         ON | OFF | TOGGLE  (commands, never retained)
//   P/U/channel/N/pulse       milliseconds
//   P/U/outputs/set           0 to 127
//   P/U/channel/N/event       {"event_type": "single"|"double"|"long"}, not retained
//   P/U/channel/N/count       a counted input's rising edges, retained
//   P/U/channel/N/count/set   0 (a reset)
//   P/U/cover/C/state         open | opening | closed | closing | stopped, retained
//   P/U/cover/C/position      0 to 100, retained; empty while unknown
//   P/U/cover/C/set           OPEN | CLOSE | STOP | TOGGLE
//   P/U/cover/C/position/set  0 to 100
//   <discovery_prefix>/device/U/config   Home Assistant's device message
//   <discovery_prefix>/device/karveld/B/config   the daemon's own device
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <karvel/engine.hpp>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "mqtt/link.h"

namespace karveld::mqtt {

class Topics {
public:
    Topics(const Config &config)
        : prefix_(config.mqtt.topic_prefix), discovery_(config.mqtt.discovery_prefix), daemon_(config.daemon.id) {}

    std::string bridge_availability() const { return prefix_ + "/bridge/" + daemon_ + "/availability"; }
    std::string bridge_state() const { return prefix_ + "/bridge/" + daemon_ + "/state"; }
    std::string availability(const std::string &unit) const { return prefix_ + "/" + unit + "/availability"; }
    std::string state(const std::string &unit) const { return prefix_ + "/" + unit + "/state"; }
    std::string channel(const std::string &unit, int n) const {
        return prefix_ + "/" + unit + "/channel/" + std::to_string(n);
    }
    std::string event(const std::string &unit, int n) const { return channel(unit, n) + "/event"; }
    std::string count(const std::string &unit, int n) const { return channel(unit, n) + "/count"; }
    std::string cover(const std::string &unit, const std::string &cover) const {
        return prefix_ + "/" + unit + "/cover/" + cover;
    }
    std::string discovery(const std::string &unit) const { return discovery_ + "/device/" + unit + "/config"; }
    // A level more than a unit's, so that no unit id can take it.
    std::string bridge_discovery() const { return discovery_ + "/device/karveld/" + daemon_ + "/config"; }
    // Home Assistant's identifier of the daemon's device; a unit's are
    // "karvel_U", which this can never equal.
    std::string bridge_device() const { return "karveld_" + daemon_; }
    std::string ha_status() const { return discovery_ + "/status"; }
    // The filters of one unit's commands. Each daemon subscribes to its
    // own units' only: daemons that share a broker never see, nor answer,
    // each other's commands.
    std::vector<std::string> command_filters(const std::string &unit) const {
        std::string u = prefix_ + "/" + unit;
        return {u + "/channel/+/set",       u + "/channel/+/pulse", u + "/outputs/set",
                u + "/channel/+/count/set", u + "/cover/+/set",     u + "/cover/+/position/set"};
    }
    const std::string &prefix() const { return prefix_; }
    const std::string &discovery_prefix() const { return discovery_; }
    const std::string &daemon() const { return daemon_; }

private:
    std::string prefix_, discovery_, daemon_;
};

struct Command {
    enum Kind { set_channel, pulse, set_outputs, reset_count, cover } kind = set_channel;
    std::string unit;
    int channel = 0;      // 1..7 for set_channel, pulse and reset_count
    bool on = false;      // set_channel
    bool toggle = false;  // set_channel: the opposite of the confirmed state (on is unused)
    long value = 0;       // pulse: milliseconds; set_outputs: 0..127; cover: the position 0..100
    std::string cover_id; // cover: which of the unit's covers
    engine::CoverAction action = engine::CoverAction::stop; // cover
};

// A set topic's payload: ON / OFF, true / false and 1 / 0 (what Node-RED's
// booleans and numbers become), or TOGGLE; any case, blanks around it
// ignored. nullopt for anything else.
enum class Switch { on, off, toggle };
std::optional<Switch> parse_switch(const std::string &payload);

// A cover's set payload: OPEN, CLOSE, STOP or TOGGLE, any case, blanks
// around it ignored; nullopt for anything else.
std::optional<engine::CoverAction> parse_cover_action(const std::string &payload);

// The command a topic names (nullopt for a topic that is no command), with
// its payload read; a payload that can't be one sets why instead.
std::optional<Command> parse_command(const Topics &topics, const std::string &topic, const std::string &payload,
                                     std::string &why);

// Why a command's response topic can't take its reply ("" when it can): a
// wildcard, an invalid topic, or one in the daemon's own trees (P, D and
// spBv1.0), where a client allowed only to send commands would otherwise
// have the daemon overwrite states and discovery messages.
std::string response_topic_problem(const Topics &topics, const std::string &topic);

// What the room does with a message on one of its command topics: run its
// command, or refuse it with a warning and, where one is due, a reply.
struct Decision {
    std::optional<Command> command; // to run; nullopt: refused, or no command at all
    engine::Wait wait = engine::Wait::none();
    std::optional<int> reply; // a refusal's result code, replied to whoever waits for one
    struct Warning {
        std::string fold; // the log's fold key; "": a line of its own
        std::string text;
    };
    std::optional<Warning> warning;
};
Decision decide(const Topics &topics, const Message &message);

// One retained message of the tree.
struct Retained {
    std::string topic, payload;
    bool operator==(const Retained &) const = default;
};

// A unit's retained topics for its state, which held from `time`: its
// availability, and once it has answered its state, its channels, its
// counted channels' counts and its covers' motion and position.
std::vector<Retained> unit_messages(const Topics &topics, const engine::UnitState &state,
                                    std::chrono::system_clock::time_point time);

// A press gesture's message on P/U/channel/N/event (never retained).
Publish press_message(const Topics &topics, const engine::Event &event);

// Home Assistant's device message for a unit whose kinds are known, with
// what its configuration adds (device classes, press events, counters,
// pulse buttons, covers); the dashboard's address (empty: none) is its
// configuration URL. `gone` holds the components (key -> platform) sent
// before and no longer there: each goes out as its platform alone, which
// is how Home Assistant removes one component of a device.
nlohmann::json discovery_message(const Topics &topics, const engine::UnitState &state, const UnitSection &section,
                                 const std::string &version, const std::string &dashboard,
                                 const std::map<std::string, std::string> &gone = {});
// The components of a device message: key -> platform, removed ones too.
std::map<std::string, std::string> discovery_components(const nlohmann::json &message);

// What the daemon remembers of a unit's retained messages across its
// restarts (the value of its memory's mqtt.units), so that those no longer
// due are cleared: its retained topics, and the components of its device
// message.
struct Remembered {
    std::set<std::string> topics;
    std::map<std::string, std::string> components;
    bool operator==(const Remembered &) const = default;
};
std::string remembered_text(const Remembered &remembered);
// An older daemon's "" and anything unreadable: nothing remembered.
Remembered parse_remembered(const std::string &text);
// The daemon's own device: its connection to the broker and its units online.
nlohmann::json bridge_discovery_message(const Topics &topics, const std::string &version, const std::string &dashboard);

} // namespace karveld::mqtt
