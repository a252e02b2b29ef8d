// Across sites: a central mosquitto and two site brokers bridged to it
// with mosquitto's own bridge (and its notifications), each site with its
// own daemon and units in network namespaces of its own. A client of the
// central broker sees both sites' units and switches a relay at each; a
// site whose link is cut shows as unavailable at the centre, and comes back
// when the link does.
//
//   test namespace: bridge "wan" 10.77.0.1 (the central client)
//     ├─ central ns 10.77.0.2: the central broker
//     ├─ site a ns 10.77.0.3: broker (bridged), karveld, bridge "lan" 192.168.61.1
//     │    └─ unit ns 192.168.61.10
//     └─ site b ns 10.77.0.4: likewise with 192.168.62.0/24
#include <sys/stat.h>

#include "daemon_fixture.h"
#include "mqtt_client.h"

namespace {

bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return karvel_sim::run_command(args) == 0;
}

// Namespaces and links by name, removed again at the end.
class Sites {
public:
    Sites() : p_("ks" + std::to_string(getpid())) {}
    ~Sites() {
        for (const std::string &ns : namespaces_) ip({"netns", "del", ns});
        ip({"link", "del", p_ + "-wan"});
    }
    std::string ns(const std::string &name) const { return p_ + "-" + name; }
    std::string wan_link(const std::string &name) const { return p_ + "-w" + name; }

    bool add_namespace(const std::string &name) {
        namespaces_.push_back(ns(name));
        return ip({"netns", "add", ns(name)}) && ip({"-n", ns(name), "link", "set", "lo", "up"});
    }
    bool make_wan() {
        std::string br = p_ + "-wan";
        return ip({"link", "add", br, "type", "bridge"}) && ip({"addr", "add", "10.77.0.1/24", "dev", br}) &&
               ip({"link", "set", br, "up"});
    }
    // Joins namespace `name` to the wan at address (a /24).
    bool join_wan(const std::string &name, const std::string &address) {
        std::string link = wan_link(name);
        return ip({"link", "add", link, "type", "veth", "peer", "name", "wan0", "netns", ns(name)}) &&
               ip({"link", "set", link, "master", p_ + "-wan", "up"}) &&
               ip({"-n", ns(name), "addr", "add", address + "/24", "dev", "wan0"}) &&
               ip({"-n", ns(name), "link", "set", "wan0", "up"});
    }
    // A bridge "lan" in the site's namespace with the site's address.
    bool make_lan(const std::string &site, const std::string &cidr) {
        return ip({"-n", ns(site), "link", "add", "lan", "type", "bridge"}) &&
               ip({"-n", ns(site), "addr", "add", cidr, "dev", "lan"}) &&
               ip({"-n", ns(site), "link", "set", "lan", "up"});
    }
    // A unit namespace on the site's lan.
    bool add_unit_ns(const std::string &site, const std::string &unit, const std::string &cidr) {
        std::string link = p_ + "-u" + unit;
        return add_namespace(unit) &&
               ip({"link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns(unit)}) &&
               ip({"link", "set", link, "netns", ns(site)}) &&
               ip({"-n", ns(site), "link", "set", link, "master", "lan", "up"}) &&
               ip({"-n", ns(unit), "addr", "add", cidr, "dev", "eth0"}) &&
               ip({"-n", ns(unit), "link", "set", "eth0", "up"});
    }
    bool set_wan(const std::string &name, bool up) { return ip({"link", "set", wan_link(name), up ? "up" : "down"}); }

private:
    std::string p_;
    std::vector<std::string> namespaces_;
};

// The site broker's bridge to the centre: state out, commands in, and the
// link's own state as a notification ("1" / "0", the will at the centre).
std::string bridge_conf(const std::string &site) {
    return "connection central-" + site +
           "\n"
           "address 10.77.0.2:1883\n"
           "remote_clientid bridge-" +
           site +
           "\n"
           "bridge_protocol_version mqttv50\n"
           "cleansession true\n"
           "keepalive_interval 2\n"
           "restart_timeout 1 2\n"
           "notifications true\n"
           "notification_topic sites/" +
           site +
           "/link\n"
           "topic karvel/bridge/+/availability out 1\n"
           "topic karvel/bridge/+/state out 1\n"
           "topic karvel/+/availability out 1\n"
           "topic karvel/+/state out 1\n"
           "topic karvel/+/channel/+ out 1\n"
           "topic homeassistant/device/+/config out 1\n"
           "topic homeassistant/device/karveld/+/config out 1\n"
           "topic karvel-reply/# out 1\n"
           "topic karvel/+/channel/+/set in 1\n"
           "topic karvel/+/channel/+/pulse in 1\n"
           "topic karvel/+/outputs/set in 1\n"
           "topic homeassistant/status in 1\n";
}

} // namespace

class AcrossSites : public DaemonFixture {};

TEST_F(AcrossSites, TheCentreSeesAndSwitchesBothSitesAndACutLinkShows) {
    Sites s;
    ASSERT_TRUE(s.make_wan());
    struct Site {
        std::string name, lan, unit_ip, unit;
        std::unique_ptr<karvel_sim::Unit> sim;
        std::unique_ptr<Broker> broker;
        std::unique_ptr<Karveld> daemon;
    } sites[2] = {{"a", "192.168.61.1/24", "192.168.61.10", "unit-a", {}, {}, {}},
                  {"b", "192.168.62.1/24", "192.168.62.10", "unit-b", {}, {}, {}}};
    ASSERT_TRUE(s.add_namespace("c") && s.join_wan("c", "10.77.0.2"));
    Broker central(dir(), "central", "10.77.0.2", 1883, "", s.ns("c"));
    ASSERT_TRUE(central.ready()) << central.process().output();

    int n = 3;
    for (Site &site : sites) {
        ASSERT_TRUE(s.add_namespace(site.name) && s.join_wan(site.name, "10.77.0." + std::to_string(n++)));
        ASSERT_TRUE(s.make_lan(site.name, site.lan));
        ASSERT_TRUE(s.add_unit_ns(site.name, site.name + "1", site.unit_ip + "/24"));
        karvel_sim::UnitConfig c;
        c.ip = site.unit_ip;
        c.mac = mac_for(site.unit_ip);
        c.netns = s.ns(site.name + "1");
        site.sim = std::make_unique<karvel_sim::Unit>(c);
        std::string error;
        ASSERT_TRUE(site.sim->start(&error)) << error;
        site.broker = std::make_unique<Broker>(dir(), "site-" + site.name, "127.0.0.1", 1883, bridge_conf(site.name),
                                               s.ns(site.name));
        ASSERT_TRUE(site.broker->ready()) << site.broker->process().output();
        std::string config =
            mqtt_section("site-" + site.name, "mqtt://127.0.0.1:1883") + unit_section(site.unit, site.unit_ip);
        site.daemon = std::make_unique<Karveld>(write_file("site-" + site.name + ".toml", config),
                                                std::vector<std::string>{}, s.ns(site.name));
        ASSERT_TRUE(site.daemon->ready()) << site.daemon->output();
    }

    MqttClient centre("10.77.0.2", 1883);
    ASSERT_TRUE(centre.wait_connected());
    ASSERT_TRUE(centre.subscribe("karvel/#"));
    ASSERT_TRUE(centre.subscribe("sites/#"));
    ASSERT_TRUE(centre.subscribe("homeassistant/#"));
    ASSERT_TRUE(centre.subscribe("karvel-reply/#"));
    for (Site &site : sites) {
        ASSERT_TRUE(centre.wait_for("sites/" + site.name + "/link", "1")) << site.broker->process().output();
        ASSERT_TRUE(centre.wait_for("karvel/bridge/site-" + site.name + "/availability", "online"));
        ASSERT_TRUE(centre.wait_for("karvel/" + site.unit + "/availability", "online")) << site.daemon->output();
        ASSERT_TRUE(centre.next("homeassistant/device/" + site.unit + "/config"));
        ASSERT_TRUE(centre.next("homeassistant/device/karveld/site-" + site.name + "/config"));
        ASSERT_TRUE(centre.next("karvel/bridge/site-" + site.name + "/state"));
    }
    // A relay switched at each site from the centre.
    centre.publish("karvel/unit-a/channel/1/set", "ON");
    centre.publish("karvel/unit-b/channel/2/set", "ON");
    ASSERT_TRUE(centre.wait_for("karvel/unit-a/channel/1", "ON")) << sites[0].daemon->output();
    ASSERT_TRUE(centre.wait_for("karvel/unit-b/channel/2", "ON")) << sites[1].daemon->output();
    EXPECT_EQ(sites[0].sim->outputs(), 0x01);
    EXPECT_EQ(sites[1].sim->outputs(), 0x02);
    // A reply comes back to the centre from the site.
    MqttClient::Options o;
    o.response_topic = "karvel-reply/centre/1";
    o.correlation = "from-the-centre";
    centre.publish("karvel/unit-b/channel/5/set", "ON", o);
    auto reply = centre.wait_for("karvel-reply/centre/1");
    ASSERT_TRUE(reply) << sites[1].daemon->output();
    EXPECT_EQ(reply->correlation, "from-the-centre");

    // Site a's link cut: the centre hears of it through the bridge's will.
    size_t from = centre.count();
    ASSERT_TRUE(s.set_wan("a", false));
    ASSERT_TRUE(centre.wait_for("sites/a/link", "0", 20000, from));
    // Site b works on.
    centre.publish("karvel/unit-b/channel/3/set", "ON");
    ASSERT_TRUE(centre.wait_for("karvel/unit-b/channel/3", "ON", 10000, from));

    // And site a is back with its link.
    from = centre.count();
    ASSERT_TRUE(s.set_wan("a", true));
    ASSERT_TRUE(centre.wait_for("sites/a/link", "1", 30000, from)) << sites[0].broker->process().output();
    // Its bridge subscribes again once it is connected; retry until a
    // command goes through (the first may come before the subscription).
    bool switched = false;
    for (int i = 0; i < 20 && !switched; i++) {
        centre.publish("karvel/unit-a/channel/4/set", "ON");
        switched = centre.wait_for("karvel/unit-a/channel/4", "ON", 1000, from).has_value();
    }
    EXPECT_TRUE(switched) << sites[0].daemon->output();
    EXPECT_EQ(sites[0].sim->outputs(), 0x09);
}
