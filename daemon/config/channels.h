// The channel tables of the configuration: a unit's interlock and its
// [unit.channel.N], the [[cover]]s and the [[rule]]s, read by the
// settings table, and the checks that only the whole file can make (a
// channel used both as an input and as a relay, groups that overlap, a
// rule on something that does not exist, failsafe outputs that break a
// group, follow rules in a cycle).
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "reader.h"

namespace karveld {

// Where the file uses a unit's channel as an input or as a relay.
struct ChannelUse {
    std::string unit;
    int channel = 0;
    bool relay = false;
    std::string what; // "press", "interlock", "cover gate's open", …
    int line = 0;
};

// What the checks across tables need, gathered as the file is read.
struct ChannelTables {
    struct UnitLines {
        int interlock = 0, failsafe = 0;
    };
    struct Cover {
        CoverSection section;
        int relays_line = 0; // its open key's
    };
    struct Rule {
        RuleSection section;
        int when_line = 0, do_line = 0;
    };
    std::vector<ChannelUse> uses;
    std::vector<UnitLines> units; // beside Config::units
    std::vector<Cover> covers;
    std::vector<Rule> rules;
};

// A [[unit]]'s interlock and [unit.channel.N] tables into s (whose id is
// known), noting where each channel is used; warns of press events on a
// slow poll.
void read_unit_channels(Reader &r, const toml::table &t, Config &c, UnitSection &s, ChannelTables &tables);
// The [[cover]] and [[rule]] tables.
void read_covers_and_rules(Reader &r, const toml::table &root, Config &c, ChannelTables &tables);
// The checks across tables; gives each cover to its unit and the rules to c.
void check_channels(Reader &r, Config &c, const ChannelTables &tables);

} // namespace karveld
