// The JSON (and CSV) the web room answers with: a unit's state object,
// an event, a history row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <karvel/engine.hpp>

#include "history/store.h"

namespace karveld::web {

namespace engine = karvel::engine;

// What the page shows of a unit's configuration beside its state.
struct Layout {
    std::vector<std::uint8_t> interlock; // groups of relays (bit 0 = channel 1), each cover's two among them
    std::uint8_t press = 0;              // the inputs with press events
    std::uint8_t covered = 0;            // the relays that drive a cover
};
using Layouts = std::map<std::string, Layout>; // by unit id
Layout layout_of(const engine::UnitConfig &unit);

// The state object of the MQTT state topic, with the unit's id, name,
// address, channel names and last-seen time beside it, and its layout
// ("interlock": [[4, 5]], "press": [1], "covered": [4, 5]) when it has one.
nlohmann::json unit_json(const engine::UnitState &unit, const Layout *layout = nullptr);
// A press carries "channel" and "press", a count "channel", a cover "cover".
nlohmann::json event_json(const engine::Event &event, const Layout *layout = nullptr);
nlohmann::json record_json(const history::Record &record);
std::string records_csv(const std::vector<history::Record> &records);
// Why a unit is offline (or a command failed) in a person's words: "no
// answer from the unit"; "" for 0. Shown beside the code's name.
std::string reason(int code);
// One line of text, invalid UTF-8 replaced instead of thrown.
std::string dump(const nlohmann::json &value);

} // namespace karveld::web
