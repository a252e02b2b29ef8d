// The Sparkplug room's pure parts: a unit's metrics as a host decodes
// them, what a DDATA carries, the two counters, and which commands are
// taken or refused.
#include <gtest/gtest.h>

#include "sparkplug/metrics.h"
#include "sparkplug/payload.h"
#include "sparkplug/topics.h"
#include "sparkplug_b.pb.h"

namespace sp = karveld::sparkplug;
namespace pb = karveld::sparkplug::pb;

namespace {

// Two photocouplers (channels 1 and 3), relays on the rest.
karvel::engine::UnitState unit_state() {
    karvel::engine::UnitState s;
    s.id = "hall";
    s.name = "Hall I/O";
    s.ip = "192.168.1.10";
    s.mac = "00-20-4A-E0-57-57";
    s.known = s.online = true;
    s.photocouplers = 0x05;
    s.inputs = 0x04;
    s.outputs = 0x0a;
    s.result = -2005;
    s.rtt = std::chrono::microseconds(1234);
    s.counted = 0x04; // channel 3's rising edges
    s.counts[2] = 5000000000;
    return s;
}

pb::Payload decoded(const std::string &bytes) {
    pb::Payload p;
    EXPECT_TRUE(p.ParseFromString(bytes));
    return p;
}

std::string command(const std::vector<pb::Payload::Metric> &metrics) {
    pb::Payload p;
    p.set_timestamp(1);
    for (const auto &m : metrics) *p.add_metrics() = m;
    return p.SerializeAsString();
}
pb::Payload::Metric boolean(const std::string &name, bool value) {
    pb::Payload::Metric m;
    m.set_name(name);
    m.set_datatype(pb::Boolean);
    m.set_boolean_value(value);
    return m;
}

} // namespace

// What a host learns from a DBIRTH: every channel by its kind, the
// properties and the status, each with its datatype and timestamp, and
// which of them a DCMD may write.
TEST(DaemonSparkplug, AUnitsBirthAsAHostDecodesIt) {
    // Sent at ...456, its values as they held since ...123.
    pb::Payload p = decoded(sp::encode(sp::unit_metrics(unit_state()), 1700000000456, 7, true, 1700000000123));
    EXPECT_EQ(p.timestamp(), 1700000000456u);
    ASSERT_TRUE(p.has_seq());
    EXPECT_EQ(p.seq(), 7u);
    struct Want {
        const char *name;
        pb::DataType type;
        std::string value; // as text
        bool writable;
    } want[] = {
        {"Inputs/1", pb::Boolean, "false", false},
        {"Outputs/2", pb::Boolean, "true", true},
        {"Inputs/3", pb::Boolean, "true", false},
        {"Outputs/4", pb::Boolean, "true", true},
        {"Outputs/5", pb::Boolean, "false", true},
        {"Outputs/6", pb::Boolean, "false", true},
        {"Outputs/7", pb::Boolean, "false", true},
        {"Counters/3", pb::UInt64, "5000000000", false},
        {"Properties/Name", pb::String, "Hall I/O", false},
        {"Properties/IP", pb::String, "192.168.1.10", false},
        {"Properties/MAC", pb::String, "00-20-4A-E0-57-57", false},
        {"Status/Result", pb::Int32, "-2005", false},
        {"Status/RTT", pb::Int64, "1234", false},
    };
    ASSERT_EQ(p.metrics_size(), static_cast<int>(std::size(want)));
    for (int i = 0; i < p.metrics_size(); i++) {
        const pb::Payload::Metric &m = p.metrics(i);
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(m.name(), want[i].name);
        EXPECT_EQ(m.datatype(), static_cast<std::uint32_t>(want[i].type));
        EXPECT_EQ(m.timestamp(), 1700000000123u);
        std::string value = m.has_boolean_value()  ? (m.boolean_value() ? "true" : "false")
                            : m.has_string_value() ? m.string_value()
                            : m.has_int_value()    ? std::to_string(static_cast<std::int32_t>(m.int_value()))
                                                   : std::to_string(static_cast<std::int64_t>(m.long_value()));
        EXPECT_EQ(value, want[i].value);
        bool writable = m.has_properties() && m.properties().keys_size() == 1 && m.properties().keys(0) == "writable" &&
                        m.properties().values(0).boolean_value();
        EXPECT_EQ(writable, want[i].writable);
    }
    // DDATA and the rest define nothing: no properties there.
    pb::Payload data = decoded(sp::encode(sp::unit_metrics(unit_state()), 1, 8));
    for (const pb::Payload::Metric &m : data.metrics()) EXPECT_FALSE(m.has_properties()) << m.name();
}

TEST(DaemonSparkplug, TheNodesBirthAndDeathCarryItsBdSeq) {
    pb::Payload birth = decoded(sp::encode(sp::node_metrics(200, "2.001"), 5, 0, true));
    ASSERT_EQ(birth.metrics_size(), 3);
    EXPECT_EQ(birth.seq(), 0u);
    EXPECT_EQ(birth.metrics(0).name(), "bdSeq");
    EXPECT_EQ(birth.metrics(0).datatype(), static_cast<std::uint32_t>(pb::Int64));
    EXPECT_EQ(birth.metrics(0).long_value(), 200u);
    EXPECT_EQ(birth.metrics(1).name(), "Node Control/Rebirth");
    EXPECT_EQ(birth.metrics(1).datatype(), static_cast<std::uint32_t>(pb::Boolean));
    EXPECT_FALSE(birth.metrics(1).boolean_value());
    EXPECT_EQ(birth.metrics(2).name(), "Properties/Version");
    EXPECT_EQ(birth.metrics(2).string_value(), "2.001");
    // An NDEATH has no seq.
    EXPECT_FALSE(decoded(sp::encode({{"bdSeq", std::int64_t{200}}}, 5, std::nullopt)).has_seq());
}

TEST(DaemonSparkplug, DataCarriesOnlyWhatChanged) {
    karvel::engine::UnitState a = unit_state(), b = a;
    b.inputs = 0x05;
    b.ip = "192.168.1.11";
    std::vector<sp::Metric> changed = sp::changed_metrics(sp::unit_metrics(a), sp::unit_metrics(b));
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0], (sp::Metric{"Inputs/1", true, false}));
    EXPECT_EQ(changed[1], (sp::Metric{"Properties/IP", std::string("192.168.1.11"), false}));
    EXPECT_TRUE(sp::changed_metrics(sp::unit_metrics(a), sp::unit_metrics(a)).empty());
    // One that the host never heard of goes too.
    EXPECT_EQ(sp::changed_metrics({}, sp::unit_metrics(a)).size(), 13u);
    // A count is data; a channel counted anew, or a new kind, is a new tree.
    b = a;
    b.counts[2]++;
    EXPECT_EQ(sp::changed_metrics(sp::unit_metrics(a), sp::unit_metrics(b)),
              (std::vector<sp::Metric>{{"Counters/3", std::uint64_t{5000000001}, false}}));
    EXPECT_TRUE(sp::same_names(sp::unit_metrics(a), sp::unit_metrics(b)));
    b.counted = 0x05;
    EXPECT_FALSE(sp::same_names(sp::unit_metrics(a), sp::unit_metrics(b)));
    b = a;
    b.photocouplers = 0x07;
    EXPECT_FALSE(sp::same_names(sp::unit_metrics(a), sp::unit_metrics(b)));
}

TEST(DaemonSparkplug, SeqAndBdSeqCountTo255ThenStartAgain) {
    sp::Sequence seq;
    EXPECT_EQ(seq.birth(), 0);
    for (int i = 1; i <= 255; i++) ASSERT_EQ(seq.next(), i);
    EXPECT_EQ(seq.next(), 0);
    EXPECT_EQ(seq.next(), 1);
    EXPECT_EQ(seq.birth(), 0);
    EXPECT_EQ(seq.next(), 1);
    struct Case {
        std::optional<std::string> stored;
        int next;
    } cases[] = {{std::nullopt, 0}, {"0", 1}, {"41", 42}, {"254", 255}, {"255", 0},
                 {"256", 0},        {"", 0},  {"x", 0},   {"-1", 0},    {"7 ", 0}};
    for (const Case &c : cases) EXPECT_EQ(sp::next_bd_seq(c.stored), c.next) << c.stored.value_or("(none)");
}

TEST(DaemonSparkplug, ADeviceCommandSwitchesRelaysOrIsRefusedWhole) {
    const karvel::engine::UnitState s = unit_state();
    pb::Payload::Metric text;
    text.set_name("Outputs/2");
    text.set_datatype(pb::String);
    text.set_string_value("true");
    pb::Payload::Metric by_alias;
    by_alias.set_alias(3);
    by_alias.set_boolean_value(true);
    struct Case {
        const char *what;
        std::string payload;
        std::uint8_t mask, values;
        const char *refused; // words of the reason; "" for taken
    } cases[] = {
        {"one relay on", command({boolean("Outputs/2", true)}), 0x02, 0x02, ""},
        {"two at once", command({boolean("Outputs/4", false), boolean("Outputs/7", true)}), 0x48, 0x40, ""},
        {"an input", command({boolean("Inputs/3", true)}), 0, 0, "\"Inputs/3\" is an input"},
        {"an input among relays", command({boolean("Outputs/2", true), boolean("Inputs/1", true)}), 0, 0,
         "is an input"},
        {"a relay's name for an input channel", command({boolean("Outputs/1", true)}), 0, 0, "no metric \"Outputs/1\""},
        {"no such channel", command({boolean("Outputs/8", true)}), 0, 0, "no metric"},
        {"a read-only metric", command({boolean("Status/RTT", true)}), 0, 0, "\"Status/RTT\" is read-only"},
        {"a counter", command({boolean("Counters/3", true)}), 0, 0, "\"Counters/3\" is read-only"},
        {"no such metric", command({boolean("Outputs/Z", true)}), 0, 0, "no metric \"Outputs/Z\""},
        {"an alias the node never gave", command({by_alias}), 0, 0, "no metric alias 3"},
        {"a string", command({text}), 0, 0, "takes a Boolean"},
        {"twice", command({boolean("Outputs/2", true), boolean("Outputs/2", false)}), 0, 0, "named twice"},
        {"no metric", command({}), 0, 0, "names no metric"},
        {"not protobuf", std::string("\xff\xff\xff\xff", 4), 0, 0, "does not decode"},
        {"cut short", command({boolean("Outputs/2", true)}).substr(0, 12), 0, 0, "does not decode"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sp::DeviceCommand d = sp::decode_device_command(c.payload, s);
        EXPECT_EQ(d.mask, c.mask);
        EXPECT_EQ(d.values, c.values);
        if (!*c.refused) EXPECT_EQ(d.refused, "");
        else EXPECT_NE(d.refused.find(c.refused), std::string::npos) << d.refused;
    }
    // A unit never read has no channel kinds to go by.
    karvel::engine::UnitState unread;
    EXPECT_NE(sp::decode_device_command(command({boolean("Outputs/2", true)}), unread).refused.find("not been read"),
              std::string::npos);
}

TEST(DaemonSparkplug, ANodeCommandAsksForARebirthOrIsRefused) {
    EXPECT_TRUE(sp::decode_node_command(command({boolean("Node Control/Rebirth", true)})).rebirth);
    for (const std::string &bad :
         {command({boolean("Node Control/Rebirth", false)}), command({boolean("Node Control/Reboot", true)}),
          command({}), std::string("\x0a\xff", 2)}) {
        sp::NodeCommand c = sp::decode_node_command(bad);
        EXPECT_FALSE(c.rebirth);
        EXPECT_NE(c.refused, "");
    }
}

TEST(DaemonSparkplug, TopicsAndThePrimaryHostsState) {
    sp::Topics t("plant1", "site1");
    EXPECT_EQ(t.node("NBIRTH"), "spBv1.0/plant1/NBIRTH/site1");
    EXPECT_EQ(t.device("DDATA", "hall"), "spBv1.0/plant1/DDATA/site1/hall");
    EXPECT_EQ(t.device_commands(), "spBv1.0/plant1/DCMD/site1/+");
    EXPECT_EQ(sp::Topics::host_state("scada"), "spBv1.0/STATE/scada");
    EXPECT_EQ(t.command_unit("spBv1.0/plant1/DCMD/site1/hall"), "hall");
    for (const char *other : {"spBv1.0/plant1/DCMD/site1/", "spBv1.0/plant1/DCMD/site1/a/b",
                              "spBv1.0/plant1/DCMD/site2/hall", "spBv1.0/plant1/NCMD/site1"})
        EXPECT_EQ(t.command_unit(other), std::nullopt) << other;

    auto online = sp::parse_host_state(R"({"online": true, "timestamp": 1700000000000})");
    ASSERT_TRUE(online);
    EXPECT_TRUE(online->online);
    EXPECT_EQ(online->timestamp, 1700000000000u);
    auto offline = sp::parse_host_state(R"({"online": false, "timestamp": 5})");
    ASSERT_TRUE(offline);
    EXPECT_FALSE(offline->online);
    for (const char *bad : {"ONLINE", "", "{}", R"({"online": "true"})", R"({"online": true, "timestamp": -1})"})
        EXPECT_EQ(sp::parse_host_state(bad), std::nullopt) << bad;
}
