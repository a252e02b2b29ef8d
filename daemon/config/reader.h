// The parser's reading of one TOML table by the settings table, shared
// by the files that read the configuration's parts (config.cpp,
// channels.cpp); no room includes it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "config.h"
#include "forms.h"
#include "settings.h"

namespace karveld {

inline int line_of(const toml::node &node) { return static_cast<int>(node.source().begin.line); }

// The known key a misspelt one most likely meant; empty when none is that close.
std::string_view nearest(std::string_view key, const std::vector<std::string_view> &known);

// Reads the typed values of one table and reports what is wrong with them.
class Reader {
public:
    Reader(std::vector<ConfigError> &errors) : errors_(errors) {}

    void error(int line, std::string message) { errors_.push_back({line, std::move(message)}); }

    // Every key of t must be one that table takes (known_keys()); an
    // unknown one names the nearest known one when it is close.
    void only(const toml::table &t, std::string_view table) {
        const std::vector<std::string_view> &allowed = keys_of(table);
        std::string where = table.empty() ? "the file" : table == "unit" ? "[[unit]]" : "[" + std::string(table) + "]";
        for (auto &&[key, value] : t) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) != allowed.end()) continue;
            std::string message = "unknown key \"" + std::string(key.str()) + "\" in " + where;
            if (std::string_view near = nearest(key.str(), allowed); !near.empty())
                message += "; did you mean \"" + std::string(near) + "\"?";
            error(line_of(value), message);
        }
    }

    // The value of key n as setting s takes it, its type, range and form
    // checked; nothing, with the error said, when it is wrong.
    std::optional<SettingValue> value(const toml::node &n, const Setting &s) {
        const std::string key(s.key);
        switch (s.type) {
        case SettingType::text: {
            if (!n.is_string()) return refuse(n, key + " must be a string");
            std::string text = *n.value<std::string>();
            if (std::string why = s.form ? s.form(s.key, text) : ""; !why.empty()) return refuse(n, why);
            return text;
        }
        case SettingType::flag:
            if (!n.is_boolean()) return refuse(n, key + " must be true or false");
            return *n.value<bool>();
        case SettingType::number:
            if (!n.is_integer() || *n.value<long long>() < s.min || *n.value<long long>() > s.max)
                return refuse(n, key + " must be a whole number from " + std::to_string(s.min) + " to " +
                                     std::to_string(s.max));
            return *n.value<long long>();
        case SettingType::names: {
            const toml::array *a = n.as_array();
            if (!a || a->size() > static_cast<std::size_t>(s.max))
                return refuse(n, key + " must be a list of up to " + std::to_string(s.max) + " names");
            std::vector<std::string> names;
            bool good = true;
            for (const toml::node &name : *a) {
                if (name.is_string() && !has_control(*name.value<std::string>())) {
                    names.push_back(*name.value<std::string>());
                    continue;
                }
                // "channels": each channel name.
                error(line_of(name), "each " + key.substr(0, key.size() - 1) + " name must be one line of text");
                good = false;
            }
            if (!good) return std::nullopt;
            return names;
        }
        case SettingType::groups: return groups(n, s);
        case SettingType::table: break;
        }
        return std::nullopt;
    }

    int line(const toml::table &t, const char *key) {
        const toml::node *n = t.get(key);
        return n ? line_of(*n) : line_of(t);
    }

private:
    // Lists of channel numbers (min..max), each of two or more, none twice in a list.
    std::optional<SettingValue> groups(const toml::node &n, const Setting &s) {
        const std::string key(s.key), rule = key + " must be a list of lists of two or more channels, each from " +
                                             std::to_string(s.min) + " to " + std::to_string(s.max);
        const toml::array *a = n.as_array();
        if (!a) return refuse(n, rule);
        std::vector<std::vector<long long>> out;
        for (const toml::node &g : *a) {
            const toml::array *group = g.as_array();
            std::vector<long long> channels;
            for (std::size_t i = 0; group && i < group->size(); i++) {
                std::optional<long long> ch = (*group)[i].value<long long>();
                if (!(*group)[i].is_integer() || *ch < s.min || *ch > s.max ||
                    std::find(channels.begin(), channels.end(), *ch) != channels.end())
                    break;
                channels.push_back(*ch);
            }
            if (!group || channels.size() != group->size() || channels.size() < 2) return refuse(g, rule);
            out.push_back(std::move(channels));
        }
        return out;
    }

    std::optional<SettingValue> refuse(const toml::node &n, std::string message) {
        error(line_of(n), std::move(message));
        return std::nullopt;
    }

    static const std::vector<std::string_view> &keys_of(std::string_view table) {
        for (const TableKeys &t : known_keys())
            if (t.table == table) return t.keys;
        static const std::vector<std::string_view> none;
        return none;
    }

    std::vector<ConfigError> &errors_;
};

// Reads every key of t that the settings table gives `table` into c, at
// `at`, after the defaults of those that have one; t is null for a table
// that the file leaves out.
void read_table(Reader &r, const toml::table *t, std::string_view table, Config &c, Place &at);

} // namespace karveld
