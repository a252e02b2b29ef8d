// karveld as a Sparkplug B edge node on a real mosquitto broker with
// simulated units, watched by a host made of a plain MQTT client and the
// project's own protobuf schema: the birth sequence, data, commands,
// deaths, rebirth, bdSeq across a kill -9 and a restart, and the primary
// host's STATE.
#include <map>

#include "daemon_fixture.h"
#include "mqtt_client.h"
#include "sparkplug_b.pb.h"

namespace pb = karveld::sparkplug::pb;

namespace {

constexpr const char *ns = "spBv1.0/plant1/";

pb::Payload decode(const std::string &bytes) {
    pb::Payload p;
    EXPECT_TRUE(p.ParseFromString(bytes));
    return p;
}

const pb::Payload::Metric *metric(const pb::Payload &p, const std::string &name) {
    for (const pb::Payload::Metric &m : p.metrics())
        if (m.name() == name) return &m;
    return nullptr;
}

std::string command(const std::string &name, bool value) {
    pb::Payload p;
    p.set_timestamp(1);
    pb::Payload::Metric &m = *p.add_metrics();
    m.set_name(name);
    m.set_datatype(pb::Boolean);
    m.set_boolean_value(value);
    return p.SerializeAsString();
}

std::string host_state(bool online, std::uint64_t timestamp) {
    return std::string("{\"online\": ") + (online ? "true" : "false") +
           ", \"timestamp\": " + std::to_string(timestamp) + "}";
}

} // namespace

class Sparkplug : public DaemonFixture {
protected:
    // A host of the test's broker that sees every Sparkplug topic.
    MqttClient &host() {
        host_ = std::make_unique<MqttClient>("127.0.0.1", 1883);
        EXPECT_TRUE(host_->wait_connected());
        EXPECT_TRUE(host_->subscribe("spBv1.0/#"));
        return *host_;
    }
    std::string config(const std::string &more = "") {
        return "[daemon]\nid = \"site1\"\n\n[mqtt]\nenabled = false\nurl = \"" + brokers()[0]->url() +
               "\"\n\n[sparkplug]\ngroup_id = \"plant1\"\n" + more + "\n" + unit_section("u1", "192.168.50.10") +
               unit_section("u2", "192.168.50.11") + "[unit.channel.1]\ncount = true\n";
    }
    // The next message at or after from on ns + topic, decoded.
    pb::Payload next(const std::string &topic, size_t from, int ms = 20000) {
        std::optional<Received> r = host_->next(ns + topic, ms, from);
        EXPECT_TRUE(r) << "no " << topic << "\n" << daemon().output();
        return r ? decode(r->payload) : pb::Payload();
    }
    // Index of the first message at or after from on ns + topic.
    size_t index_of(const std::string &topic, size_t from) {
        EXPECT_TRUE(host_->next(ns + topic, 20000, from)) << topic << "\n" << daemon().output();
        std::vector<Received> seen = host_->received();
        for (size_t i = from; i < seen.size(); i++)
            if (seen[i].topic == ns + topic) return i;
        return seen.size();
    }
    // Every seq the node published, in order, as the host saw them: each
    // NBIRTH starts at 0 and every later message is one more, mod 256.
    void expect_seq_without_gaps() {
        int expected = -1;
        for (const Received &r : host_->received()) {
            const std::string verb = r.topic.substr(std::string(ns).size(), 6);
            if (verb != "NBIRTH" && verb != "DBIRTH" && verb != "DDATA/" && verb != "DDEATH") continue;
            pb::Payload p = decode(r.payload);
            ASSERT_TRUE(p.has_seq()) << r.topic;
            if (verb == "NBIRTH") expected = 0;
            ASSERT_NE(expected, -1) << "a message before the first NBIRTH: " << r.topic;
            EXPECT_EQ(p.seq(), static_cast<std::uint64_t>(expected)) << r.topic;
            expected = (expected + 1) % 256;
        }
    }

    std::unique_ptr<MqttClient> host_;
};

// One walk through the node's life: births, a command and its data, an
// input, refused commands, rebirth, a unit's death and return, kill -9's
// NDEATH from the broker, the next start's bdSeq and a clean stop.
TEST_F(Sparkplug, TheNodesLifeAsAHostSeesIt) {
    add_unit("192.168.50.10");
    karvel_sim::Unit &inputs = add_unit("192.168.50.11", 3);
    start_broker();
    MqttClient &h = host();
    start_daemon(config());

    pb::Payload nbirth = next("NBIRTH/site1", 0);
    EXPECT_EQ(nbirth.seq(), 0u);
    // Births and data at QoS 0, the node's death at 1, none retained (the
    // host subscribed at QoS 1).
    EXPECT_EQ(h.next(std::string(ns) + "NBIRTH/site1")->qos, 0);
    EXPECT_FALSE(h.next(std::string(ns) + "NBIRTH/site1")->retain);
    ASSERT_TRUE(metric(nbirth, "bdSeq"));
    EXPECT_EQ(metric(nbirth, "bdSeq")->datatype(), static_cast<std::uint32_t>(pb::Int64));
    const std::uint64_t bd_seq = metric(nbirth, "bdSeq")->long_value();
    EXPECT_EQ(bd_seq, 0u); // a state_dir of its own: the first connection
    ASSERT_TRUE(metric(nbirth, "Node Control/Rebirth"));
    EXPECT_FALSE(metric(nbirth, "Node Control/Rebirth")->boolean_value());
    ASSERT_TRUE(metric(nbirth, "Properties/Version"));
    EXPECT_EQ(metric(nbirth, "Properties/Version")->string_value(), KARVELD_VERSION);

    pb::Payload relays = next("DBIRTH/site1/u1", 0);
    for (int n = 1; n <= 7; n++) {
        const pb::Payload::Metric *m = metric(relays, "Outputs/" + std::to_string(n));
        ASSERT_TRUE(m) << n;
        EXPECT_EQ(m->datatype(), static_cast<std::uint32_t>(pb::Boolean));
        EXPECT_GT(m->timestamp(), 0u);
        EXPECT_FALSE(m->boolean_value());
    }
    for (const char *name : {"Properties/Name", "Properties/IP", "Properties/MAC"})
        ASSERT_TRUE(metric(relays, name) && metric(relays, name)->datatype() == pb::String) << name;
    EXPECT_EQ(metric(relays, "Properties/IP")->string_value(), "192.168.50.10");
    EXPECT_EQ(metric(relays, "Status/Result")->datatype(), static_cast<std::uint32_t>(pb::Int32));
    EXPECT_EQ(metric(relays, "Status/RTT")->datatype(), static_cast<std::uint32_t>(pb::Int64));
    // Its MAC from the host's neighbour table: in the birth, or as data
    // once the table has it (no other change needed).
    const std::string mac = mac_for("192.168.50.10");
    EXPECT_TRUE(h.wait_message(
        [&mac](const Received &r) {
            if (r.topic != std::string(ns) + "DBIRTH/site1/u1" && r.topic != std::string(ns) + "DDATA/site1/u1")
                return false;
            pb::Payload p;
            const pb::Payload::Metric *m = p.ParseFromString(r.payload) ? metric(p, "Properties/MAC") : nullptr;
            return m && m->string_value() == mac;
        },
        20000))
        << daemon().output();
    pb::Payload in = next("DBIRTH/site1/u2", 0);
    ASSERT_TRUE(metric(in, "Inputs/1"));
    EXPECT_FALSE(metric(in, "Outputs/1"));
    ASSERT_TRUE(metric(in, "Counters/1")); // counted, and only that one
    EXPECT_EQ(metric(in, "Counters/1")->datatype(), static_cast<std::uint32_t>(pb::UInt64));
    EXPECT_EQ(metric(in, "Counters/1")->long_value(), 0u);
    EXPECT_FALSE(metric(in, "Counters/2"));

    // A DCMD switches the relay; the unit's confirmation comes back as DDATA.
    size_t from = h.count();
    h.publish(std::string(ns) + "DCMD/site1/u1", command("Outputs/3", true));
    pb::Payload data = next("DDATA/site1/u1", from);
    EXPECT_EQ(h.next(std::string(ns) + "DDATA/site1/u1", 1000, from)->qos, 0);
    ASSERT_TRUE(metric(data, "Outputs/3")) << data.DebugString();
    EXPECT_TRUE(metric(data, "Outputs/3")->boolean_value());
    EXPECT_FALSE(metric(data, "Outputs/2")); // only what changed
    EXPECT_EQ(units()[0]->outputs(), 0x04);

    // An input that changes.
    from = h.count();
    inputs.set_inputs(0x01);
    data = next("DDATA/site1/u2", from);
    ASSERT_TRUE(metric(data, "Inputs/1")) << data.DebugString();
    EXPECT_TRUE(metric(data, "Inputs/1")->boolean_value());
    // Its rising edge counted, in the same DDATA or the next.
    if (!metric(data, "Counters/1")) data = next("DDATA/site1/u2", index_of("DDATA/site1/u2", from) + 1);
    ASSERT_TRUE(metric(data, "Counters/1")) << data.DebugString();
    EXPECT_EQ(metric(data, "Counters/1")->long_value(), 1u);

    // Refused whole, each with a line of its own; the good command after
    // them is the only change.
    from = h.count();
    size_t log_from = daemon().size();
    h.publish(std::string(ns) + "DCMD/site1/u1", std::string("\xff\xff\xff\xff", 4));
    h.publish(std::string(ns) + "DCMD/site1/u2", command("Inputs/1", false));
    h.publish(std::string(ns) + "DCMD/site1/u1", command("Outputs/9", true));
    h.publish(std::string(ns) + "DCMD/site1/u1", command("Outputs/5", true));
    data = next("DDATA/site1/u1", from);
    EXPECT_TRUE(metric(data, "Outputs/5") && !metric(data, "Outputs/9"));
    EXPECT_EQ(units()[0]->outputs(), 0x14);
    EXPECT_EQ(inputs.outputs(), 0);
    ASSERT_TRUE(daemon().wait_for("refused: the payload does not decode", 5000, log_from)) << daemon().output();
    ASSERT_TRUE(daemon().wait_for("\"Inputs/1\" is an input", 5000, log_from)) << daemon().output();
    ASSERT_TRUE(daemon().wait_for("no metric \"Outputs/9\"", 5000, log_from)) << daemon().output();

    // Rebirth: the NBIRTH again with the same bdSeq, then every DBIRTH.
    from = h.count();
    h.publish(std::string(ns) + "NCMD/site1", command("Node Control/Rebirth", true));
    nbirth = next("NBIRTH/site1", from);
    EXPECT_EQ(metric(nbirth, "bdSeq")->long_value(), bd_seq);
    relays = next("DBIRTH/site1/u1", from);
    EXPECT_TRUE(metric(relays, "Outputs/5")->boolean_value()); // the current values
    next("DBIRTH/site1/u2", from);

    // A silent unit dies, and is born again when it answers.
    from = h.count();
    inputs.set_pin_fault(karvel_sim::PinFault::NoListener());
    next("DDEATH/site1/u2", from, 30000);
    inputs.clear_pin_fault();
    size_t death = index_of("DDEATH/site1/u2", from);
    EXPECT_GT(index_of("DBIRTH/site1/u2", death), death);

    // New channel kinds are a new DBIRTH.
    from = h.count();
    units()[0]->set_photocouplers(1);
    relays = next("DBIRTH/site1/u1", from);
    EXPECT_TRUE(metric(relays, "Inputs/1") && !metric(relays, "Outputs/1")) << relays.DebugString();

    // A reload: the unit taken out dies, the one put in is born.
    from = h.count();
    add_unit("192.168.50.12");
    ASSERT_TRUE(daemon().reload(config().substr(0, config().find("[[unit]]")) + unit_section("u1", "192.168.50.10") +
                                unit_section("u3", "192.168.50.12")))
        << daemon().output();
    next("DDEATH/site1/u2", from);
    next("DBIRTH/site1/u3", from);
    expect_seq_without_gaps();

    // kill -9: the broker publishes the will, the NBIRTH's bdSeq in it.
    from = h.count();
    daemon().kill_now();
    pb::Payload will = next("NDEATH/site1", from);
    EXPECT_FALSE(will.has_seq());
    EXPECT_EQ(h.next(std::string(ns) + "NDEATH/site1", 1000, from)->qos, 1);
    EXPECT_FALSE(h.next(std::string(ns) + "NDEATH/site1", 1000, from)->retain);
    ASSERT_TRUE(metric(will, "bdSeq"));
    EXPECT_EQ(metric(will, "bdSeq")->long_value(), bd_seq);

    // The next start counts on, even when killed at once after its birth
    // (its bdSeq was on disk before it connected); a clean stop publishes
    // its own NDEATH.
    for (std::uint64_t n : {bd_seq + 1, bd_seq + 2}) {
        from = h.count();
        start_daemon(config());
        nbirth = next("NBIRTH/site1", from);
        EXPECT_EQ(metric(nbirth, "bdSeq")->long_value(), n);
        from = h.count();
        if (n == bd_seq + 1) daemon().kill_now();
        else EXPECT_EQ(daemon().stop(), 0) << daemon().output();
        will = next("NDEATH/site1", from);
        EXPECT_EQ(metric(will, "bdSeq")->long_value(), n);
    }
}

// With a primary host the births wait for its STATE to say online; when
// it says offline the node dies and connects again, to wait for it there.
TEST_F(Sparkplug, ThePrimaryHostsStateHoldsTheBirthsBackAndLetsThemGo) {
    add_unit("192.168.50.10");
    add_unit("192.168.50.11");
    start_broker();
    MqttClient &h = host();
    h.publish("spBv1.0/STATE/scada", host_state(false, 1000), true);
    start_daemon(config("primary_host_id = \"scada\"\n"));
    ASSERT_TRUE(daemon().wait_for("broker connected")) << daemon().output();
    // Held: the NBIRTH comes only after the host's online, which is sent
    // once the node is connected (and would have been born already).
    size_t online = h.count();
    h.publish("spBv1.0/STATE/scada", host_state(true, 2000), true);
    pb::Payload nbirth = next("NBIRTH/site1", 0);
    EXPECT_GE(index_of("NBIRTH/site1", 0), online);
    const std::uint64_t bd_seq = metric(nbirth, "bdSeq")->long_value();
    next("DBIRTH/site1/u1", 0);
    next("DBIRTH/site1/u2", 0);

    // A stale offline (older than the online) changes nothing: the node
    // still answers a rebirth after it. The real one gives the node's
    // death, and after its reconnect the births wait again.
    size_t from = h.count();
    h.publish("spBv1.0/STATE/scada", host_state(false, 1500), false);
    h.publish(std::string(ns) + "NCMD/site1", command("Node Control/Rebirth", true));
    EXPECT_EQ(metric(next("NBIRTH/site1", from), "bdSeq")->long_value(), bd_seq);
    from = h.count();
    size_t log_from = daemon().size();
    h.publish("spBv1.0/STATE/scada", host_state(false, 3000), true);
    pb::Payload death = next("NDEATH/site1", from);
    EXPECT_EQ(metric(death, "bdSeq")->long_value(), bd_seq);
    ASSERT_TRUE(daemon().wait_for("broker back", 20000, log_from)) << daemon().output();
    size_t back = h.count();
    h.publish("spBv1.0/STATE/scada", host_state(true, 4000), true);
    nbirth = next("NBIRTH/site1", from);
    EXPECT_GE(index_of("NBIRTH/site1", from), back);
    EXPECT_EQ(metric(nbirth, "bdSeq")->long_value(), bd_seq + 1); // a new connection
    next("DBIRTH/site1/u1", back);
    expect_seq_without_gaps();
}
