// The JSON (and CSV) the web room answers with: a unit's state object,
// an event, a history row.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <karvel/engine.hpp>

#include "history/store.h"

namespace karveld::web {

namespace engine = karvel::engine;

// The state object of the MQTT state topic, with the unit's id, name,
// address, channel names and last-seen time beside it.
nlohmann::json unit_json(const engine::UnitState &unit);
nlohmann::json event_json(const engine::Event &event);
nlohmann::json record_json(const history::Record &record);
std::string records_csv(const std::vector<history::Record> &records);
// Why a unit is offline (or a command failed) in a person's words: "no
// answer from the unit"; "" for 0. Shown beside the code's name.
std::string reason(int code);
// One line of text, invalid UTF-8 replaced instead of thrown.
std::string dump(const nlohmann::json &value);

} // namespace karveld::web
