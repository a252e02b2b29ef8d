// Every key of karveld's configuration in one table: its type, its
// default, the check of its value and whether a reload applies it. The
// parser reads the file by it, a reload names by it what waits for a
// restart, and the tests hold the example and karveld(8) to it.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"

namespace karveld {

// names: a list of texts (a unit's channels); groups: a list of lists of
// channel numbers (a unit's interlock).
enum class SettingType { table, text, flag, number, names, groups };
// When a new value takes effect: at the reload (SIGHUP), or at the next start.
enum class Applies { reload, restart };

// A value as the file gives it, once its type is checked.
using SettingValue =
    std::variant<std::string, bool, long long, std::vector<std::string>, std::vector<std::vector<long long>>>;

// Where a key's value goes: the [[unit]] being read and its
// [unit.channel.N] (channel: N - 1), or the [[cover]] or [[rule]].
struct Place {
    UnitSection *unit = nullptr;
    std::size_t channel = 0;
    CoverSection *cover = nullptr;
    RuleSection *rule = nullptr;
};

struct Setting {
    // "mqtt", "unit" for [[unit]], "unit.channel.N" for a unit's channel
    // tables; "" for the file's top level, whose keys are the tables.
    std::string_view table = {};
    std::string_view key = {};
    SettingType type = SettingType::text;
    Applies applies = Applies::reload;
    // The default as the documents give it. When `literal`, the parser
    // sets this value for a key the file leaves out; otherwise the words
    // say what the parser works out instead (from another key, the host,
    // the environment). "": no default.
    std::string_view shown = {};
    bool literal = false;
    long long min = 0, max = 0; // a number's range; a list's most names; a group's channels
    // A text's form: "" when it is good, else the error, which names the key. nullptr: any text.
    std::string (*form)(std::string_view key, const std::string &text) = nullptr;
    // Puts a checked value into the configuration, at the table being read.
    void (*store)(Config &c, Place &at, const SettingValue &value) = nullptr;
    // Whether two configurations hold the same value: for the keys that wait for a restart.
    bool (*same)(const Config &a, const Config &b) = nullptr;
};

// In the order of the file's tables, each table's keys in the order they are read.
const std::vector<Setting> &settings();

// The literal default as a value of the setting's type.
SettingValue default_value(const Setting &setting);

// The settings that differ between the running configuration and the
// next and take effect only at a restart, as "[mqtt] url"; a room's keys
// only while it runs (switching it on or off is its "enabled").
std::vector<std::string> restart_changes(const Config &running, const Config &next);

} // namespace karveld
