#include "channels.h"

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <tuple>

#include "rule_text.h"

namespace karveld {

namespace {

using engine::Rule;

// The poll above which short presses go unseen (an edge needs two polls).
constexpr long long press_poll_ms = 50;

std::string channel_list(std::uint8_t bits) {
    std::string out;
    for (int ch = 1; ch <= 7; ch++)
        if (bits >> (ch - 1) & 1) out += (out.empty() ? "" : " and ") + std::to_string(ch);
    return out;
}

std::uint8_t bit(int channel) { return static_cast<std::uint8_t>(1u << (channel - 1)); }

// Each key of a channel's table that makes it an input or a relay.
void note_channel_uses(const toml::table &t, const UnitSection &s, int channel, ChannelTables &tables) {
    const engine::ChannelConfig &cc = s.unit.per_channel[static_cast<std::size_t>(channel - 1)];
    auto note = [&](const char *key, bool used, bool relay) {
        if (const toml::node *n = t.get(key); n && used)
            tables.uses.push_back({s.unit.id, channel, relay, key, line_of(*n)});
    };
    note("press", cc.press, false);
    note("count", cc.count, false);
    note("invert", cc.invert, false);
    note("auto_off_ms", cc.auto_off.count() > 0, true);
    note("pulse_ms", true, true);
}

UnitSection *unit_of(Config &c, const std::string &id) {
    for (UnitSection &u : c.units)
        if (u.unit.id == id) return &u;
    return nullptr;
}

// Follow rules as edges from an input to the relay that follows it; a
// path that comes back to where it began is a cycle.
void check_follow_cycles(Reader &r, const ChannelTables &tables) {
    std::multimap<std::string, const ChannelTables::Rule *> edges;
    for (const ChannelTables::Rule &rule : tables.rules) {
        const Rule &e = rule.section.rule;
        if (e.action == Rule::Do::follow || e.action == Rule::Do::follow_inverted)
            edges.emplace(rule_input_name(e), &rule);
    }
    std::set<std::string> done;
    std::vector<std::string> path;
    std::set<std::string> on_path;
    bool found = false;
    auto visit = [&](auto &&self, const std::string &node) -> void {
        if (found || done.count(node)) return;
        path.push_back(node);
        on_path.insert(node);
        auto [from, to] = edges.equal_range(node);
        for (auto it = from; it != to && !found; ++it) {
            const std::string next = rule_target_name(it->second->section.rule);
            if (on_path.count(next)) {
                std::string cycle;
                for (auto p = std::find(path.begin(), path.end(), next); p != path.end(); ++p) cycle += *p + " -> ";
                r.error(it->second->do_line, "follow rules make a cycle: " + cycle + next);
                found = true;
            } else {
                self(self, next);
            }
        }
        on_path.erase(node);
        path.pop_back();
        done.insert(node);
    };
    for (const auto &[node, rule] : edges) visit(visit, node);
}

} // namespace

void read_unit_channels(Reader &r, const toml::table &t, Config &c, UnitSection &s, ChannelTables &tables) {
    ChannelTables::UnitLines lines;
    if (t.get("failsafe_outputs")) lines.failsafe = r.line(t, "failsafe_outputs");
    if (t.get("interlock")) {
        lines.interlock = r.line(t, "interlock");
        std::uint8_t seen = 0;
        for (std::uint8_t group : s.unit.interlock) {
            if (group & seen)
                r.error(lines.interlock, "channel " + channel_list(group & seen) + " is in two interlock groups");
            seen = static_cast<std::uint8_t>(seen | group);
            for (int ch = 1; ch <= 7; ch++)
                if (group & bit(ch)) tables.uses.push_back({s.unit.id, ch, true, "interlock", lines.interlock});
        }
    }
    tables.units.push_back(lines);
    const toml::node *n = t.get("channel");
    if (!n) return;
    if (!n->is_table()) return r.error(line_of(*n), "[unit.channel.N] must be a table");
    bool press = false;
    for (auto &&[key, value] : *n->as_table()) {
        const std::string_view name = key.str();
        if (name.size() != 1 || name[0] < '1' || name[0] > '7' || !value.is_table()) {
            r.error(line_of(value), "[unit.channel." + std::string(name) + "]: channels are tables 1 to 7");
            continue;
        }
        const int channel = name[0] - '0';
        Place at{.unit = &s, .channel = static_cast<std::size_t>(channel - 1)};
        read_table(r, value.as_table(), "unit.channel.N", c, at);
        s.channels[at.channel].line = line_of(value);
        note_channel_uses(*value.as_table(), s, channel, tables);
        press = press || s.unit.per_channel[at.channel].press;
    }
    if (press && s.unit.poll.count() > press_poll_ms)
        c.warnings.push_back({t.get("poll_ms") ? r.line(t, "poll_ms") : s.line,
                              "unit " + s.unit.id + " has press events but poll_ms " +
                                  std::to_string(s.unit.poll.count()) + " is above " + std::to_string(press_poll_ms) +
                                  ": presses shorter than two polls go unseen (20 is best)"});
}

void read_covers_and_rules(Reader &r, const toml::table &root, Config &c, ChannelTables &tables) {
    for (const char *name : {"cover", "rule"}) {
        const toml::node *n = root.get(name);
        if (!n) continue;
        const toml::array *list = n->as_array();
        if (!list || !list->is_array_of_tables()) {
            r.error(line_of(*n), std::string(name) + "s are [[" + name + "]] tables");
            continue;
        }
        for (const toml::node &entry : *list) {
            const toml::table &t = *entry.as_table();
            std::string missing;
            auto need = [&](const char *key) {
                if (!t.get(key)) missing += (missing.empty() ? "" : ", ") + std::string(key);
            };
            if (std::string_view(name) == "cover") {
                ChannelTables::Cover cover;
                cover.section.line = line_of(t);
                Place at{.cover = &cover.section};
                read_table(r, &t, "cover", c, at);
                for (const char *key : {"id", "unit", "open", "close", "travel_ms"}) need(key);
                if (!missing.empty()) r.error(cover.section.line, "a [[cover]] needs " + missing);
                cover.relays_line = r.line(t, "open");
                const engine::CoverConfig &v = cover.section.cover;
                const std::string of = "cover " + v.id + "'s ";
                for (auto [key, channel, relay] : {std::tuple{"open", v.open, true},
                                                   {"close", v.close, true},
                                                   {"open_limit", v.open_limit, false},
                                                   {"closed_limit", v.closed_limit, false}})
                    if (channel) tables.uses.push_back({cover.section.unit, channel, relay, of + key, r.line(t, key)});
                tables.covers.push_back(std::move(cover));
            } else {
                ChannelTables::Rule rule;
                rule.section.line = line_of(t);
                Place at{.rule = &rule.section};
                read_table(r, &t, "rule", c, at);
                need("when");
                need("do");
                if (!missing.empty()) r.error(rule.section.line, "a [[rule]] needs " + missing);
                rule.when_line = r.line(t, "when");
                rule.do_line = r.line(t, "do");
                const Rule &e = rule.section.rule;
                if (!rule.section.when.empty())
                    tables.uses.push_back({e.unit, e.channel, false, "a rule's when", rule.when_line});
                if (!rule.section.act.empty() && e.action != Rule::Do::cover)
                    tables.uses.push_back({e.target, e.target_channel, true, "a rule's do", rule.do_line});
                tables.rules.push_back(std::move(rule));
            }
        }
    }
}

void check_channels(Reader &r, Config &c, const ChannelTables &tables) {
    // Covers: to their unit, each with its own relays and limits.
    for (const ChannelTables::Cover &entry : tables.covers) {
        const CoverSection &cs = entry.section;
        const engine::CoverConfig &v = cs.cover;
        if (cs.unit.empty() || !v.open || !v.close) continue; // said already
        UnitSection *u = unit_of(c, cs.unit);
        if (!u) {
            r.error(cs.line, "cover " + v.id + " is on unit \"" + cs.unit + "\", which does not exist");
            continue;
        }
        const std::uint8_t pair = static_cast<std::uint8_t>(bit(v.open) | bit(v.close));
        if (v.open == v.close) r.error(entry.relays_line, "cover " + v.id + " opens and closes with one relay");
        if (v.open_limit && v.open_limit == v.closed_limit)
            r.error(entry.relays_line, "cover " + v.id + "'s two limits are one input");
        for (std::uint8_t group : u->unit.interlock)
            if (group & pair)
                r.error(entry.relays_line, "cover " + v.id + "'s relay " + channel_list(group & pair) +
                                               " is also in an interlock group (a cover's relays are a group of "
                                               "their own)");
        for (const engine::CoverConfig &other : u->unit.covers) {
            if (other.id == v.id) r.error(cs.line, "a second cover \"" + v.id + "\" on unit " + cs.unit);
            else if ((bit(other.open) | bit(other.close)) & pair)
                r.error(entry.relays_line, "cover " + v.id + " shares a relay with cover " + other.id);
        }
        u->unit.covers.push_back(v);
    }

    // Rules: on units, channels and covers that exist; follow only with change.
    for (const ChannelTables::Rule &entry : tables.rules) {
        const RuleSection &rs = entry.section;
        const Rule &e = rs.rule;
        if (rs.when.empty() || rs.act.empty()) continue; // said already
        if (!unit_of(c, e.unit)) r.error(entry.when_line, "a rule on unit \"" + e.unit + "\", which does not exist");
        const UnitSection *target = unit_of(c, e.target);
        if (!target) {
            r.error(entry.do_line, "a rule acts on unit \"" + e.target + "\", which does not exist");
        } else if (e.action == Rule::Do::cover &&
                   std::none_of(target->unit.covers.begin(), target->unit.covers.end(),
                                [&e](const engine::CoverConfig &v) { return v.id == e.cover; })) {
            r.error(entry.do_line, "a rule acts on " + rule_target_name(e) + ", which does not exist");
        }
        if ((e.action == Rule::Do::follow || e.action == Rule::Do::follow_inverted) && e.when != Rule::When::change)
            r.error(entry.do_line, "follow and follow_inverted need when's change (the input's new level)");
    }
    check_follow_cycles(r, tables);

    // A channel is either an input or a relay.
    std::map<std::pair<std::string, int>, std::pair<const ChannelUse *, const ChannelUse *>> kinds;
    for (const ChannelUse &use : tables.uses) {
        if (!unit_of(c, use.unit)) continue;
        auto &[input, relay] = kinds[{use.unit, use.channel}];
        const ChannelUse *&first = use.relay ? relay : input;
        if (!first) first = &use;
    }
    for (const auto &[where, first] : kinds) {
        const auto [input, relay] = first;
        if (!input || !relay) continue;
        r.error(std::max(input->line, relay->line), "channel " + std::to_string(where.second) + " of unit " +
                                                        where.first + " is used as an input (" + input->what +
                                                        ", line " + std::to_string(input->line) + ") and as a relay (" +
                                                        relay->what + ", line " + std::to_string(relay->line) + ")");
    }

    // Failsafe outputs keep every group, a cover's pair too.
    for (std::size_t i = 0; i < c.units.size() && i < tables.units.size(); i++) {
        const UnitSection &u = c.units[i];
        std::vector<std::uint8_t> groups = u.unit.interlock;
        for (const engine::CoverConfig &v : u.unit.covers)
            groups.push_back(static_cast<std::uint8_t>(bit(v.open) | bit(v.close)));
        for (std::uint8_t group : groups)
            if (std::popcount(static_cast<unsigned>(u.failsafe_outputs & group)) > 1)
                r.error(tables.units[i].failsafe ? tables.units[i].failsafe : u.line,
                        "failsafe_outputs would turn on channels " + channel_list(u.failsafe_outputs & group) +
                            " of unit " + u.unit.id + ", which are interlocked");
    }

    for (const ChannelTables::Rule &entry : tables.rules) c.rules.push_back(entry.section.rule);
}

} // namespace karveld
