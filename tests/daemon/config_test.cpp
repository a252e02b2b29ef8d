// The configuration parser: what a good file gives, and for a bad one
// every error with its line.
#include <gtest/gtest.h>

#include "config/config.h"

using karveld::Config;
using karveld::ConfigError;

namespace {

std::vector<ConfigError> errors_of(const std::string &text) {
    Config c;
    std::vector<ConfigError> errors;
    bool good = karveld::parse_config(text, "k.toml", c, errors);
    EXPECT_EQ(good, errors.empty());
    return errors;
}

} // namespace

TEST(DaemonConfig, TheIssuesExampleAndItsDefaults) {
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config(R"(
[daemon]
id = "site1"

[mqtt]
url = "mqtt://127.0.0.1:1883"
username = ""
password_file = ""
ca_file = ""
topic_prefix = "karvel"
homeassistant = true
discovery_prefix = "homeassistant"

[[unit]]
id = "hall"
ip = "192.168.1.10"
name = "Hall I/O"
poll_ms = 200
channels = ["Door", "Pump", "Fan", "Light", "Alarm", "Spare 6", "Spare 7"]
on_return = "restore"
failsafe_after_s = 30
failsafe_outputs = 5

[[unit]]
mac = "00:20:4a:e0:57:57"
modbus_id = 7

[[unit]]
ip = "10.1.2.3"
)",
                                      "k.toml", c, errors));
    EXPECT_EQ(c.daemon.id, "site1");
    EXPECT_EQ(c.mqtt.client_id, "karveld-site1");
    EXPECT_EQ(c.mqtt.host, "127.0.0.1");
    EXPECT_EQ(c.mqtt.port, 1883);
    EXPECT_FALSE(c.mqtt.tls);
    EXPECT_TRUE(c.mqtt.enabled);
    EXPECT_FALSE(c.web.enabled);
    EXPECT_FALSE(c.history.enabled);
    EXPECT_FALSE(c.modbus.enabled);
    ASSERT_EQ(c.units.size(), 3u);
    EXPECT_EQ(c.units[0].unit.id, "hall");
    EXPECT_EQ(c.units[0].unit.channels[6], "Spare 7");
    EXPECT_EQ(c.units[0].unit.on_return, karvel::engine::OnReturn::restore);
    EXPECT_EQ(c.units[0].failsafe_after.count(), 30);
    EXPECT_EQ(c.units[0].failsafe_outputs, 5);
    EXPECT_EQ(c.units[1].unit.id, "00204ae05757");
    EXPECT_EQ(c.units[1].unit.mac, "00-20-4A-E0-57-57");
    EXPECT_EQ(c.units[1].unit.name, "00204ae05757");
    EXPECT_EQ(c.units[1].modbus_id, 7);
    EXPECT_EQ(c.units[2].unit.id, "10_1_2_3");
    EXPECT_EQ(c.units[2].unit.poll.count(), 200);
    EXPECT_FALSE(c.units[2].modbus_id);
}

TEST(DaemonConfig, RoomsAreOnWhenTheirTableIsThereAndOffByFlag) {
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config(R"(
[mqtt]
enabled = false
url = "mqtts://broker.example:9883"
ca_file = "/etc/passwd"
[web]
listen = "0.0.0.0:8081"
token_file = "/etc/karvel/token"
max_connections_per_peer = 8
[history]
keep_days = 7
[modbus]
enabled = false
)",
                                      "k.toml", c, errors));
    EXPECT_FALSE(c.mqtt.enabled);
    EXPECT_TRUE(c.mqtt.tls);
    EXPECT_EQ(c.mqtt.port, 9883);
    EXPECT_TRUE(c.web.enabled);
    EXPECT_EQ(c.web.listen, "0.0.0.0:8081");
    EXPECT_EQ(c.web.max_connections, 256);
    EXPECT_EQ(c.web.max_connections_per_peer, 8);
    EXPECT_TRUE(c.history.enabled);
    EXPECT_EQ(c.history.keep_days, 7);
    EXPECT_EQ(c.history.path, "/var/lib/karvel/history.db");
    EXPECT_FALSE(c.modbus.enabled);
}

// Each bad file, the line of its first error and words of the message.
struct BadCase {
    const char *text;
    int line;
    const char *words;
};

class DaemonConfigBad : public testing::TestWithParam<BadCase> {};

TEST_P(DaemonConfigBad, GivesTheLineAndTheReason) {
    std::vector<ConfigError> errors = errors_of(GetParam().text);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].line, GetParam().line);
    EXPECT_NE(errors[0].message.find(GetParam().words), std::string::npos) << errors[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonConfigBad,
    testing::Values(BadCase{"[mqtt]\nurl = \"mqtt://x\"\n\nurl2 = 3\n", 4, "unknown key \"url2\" in [mqtt]"},
                    BadCase{"[daemon]\nid = \"a/b\"\n", 2, "id must be"}, BadCase{"[daemon\n", 1, ""},
                    BadCase{"[mqtt]\nurl = \"http://x\"\n", 2, "mqtt://"},
                    BadCase{"[mqtt]\nurl = \"mqtt://user:secret@host\"\n", 2, "password_file"},
                    BadCase{"[mqtt]\nurl = \"mqtt://host:70000\"\n", 2, "port"},
                    BadCase{"[mqtt]\npassword_file = \"/nonexistent/pw\"\n", 2, "cannot read password_file"},
                    BadCase{"[mqtt]\npassword_file = \"/etc/passwd\"\n", 2, "needs a username"},
                    BadCase{"[mqtt]\nusername = \"u\"\npassword_file = \"/tmp\"\n", 3, "directory"},
                    BadCase{"[mqtt]\nusername = \"u\"\npassword_file = \"/dev/null\"\n", 3, "regular file"},
                    BadCase{"[mqtt]\nca_file = \"/tmp\"\n", 2, "directory"},
                    BadCase{"[mqtt]\ntopic_prefix = \"a/+/b\"\n", 2, "topic_prefix"},
                    BadCase{"[mqtt]\nhomeassistant = \"yes\"\n", 2, "true or false"},
                    BadCase{"[[unit]]\nname = \"x\"\n", 1, "needs ip or mac"},
                    BadCase{"[[unit]]\nid = \"bridge\"\nip = \"1.2.3.4\"\n", 2, "kept for the daemons"},
                    BadCase{"[[unit]]\nip = \"1.2.3.4\"\nmac = \"00-20-4A-E0-57-57\"\n", 3, "not both"},
                    BadCase{"[[unit]]\nip = \"1.2.3\"\n", 2, "IPv4"},
                    BadCase{"[[unit]]\nmac = \"00-20-4A-E0-57:57\"\n", 2, "six hex pairs"},
                    BadCase{"[[unit]]\nip = \"1.2.3.4\"\npoll_ms = 0\n", 3, "poll_ms"},
                    BadCase{
                        "[[unit]]\nip = \"1.2.3.4\"\nchannels = [\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\"]\n", 3,
                        "up to 7"},
                    BadCase{"[[unit]]\nip = \"1.2.3.4\"\non_return = \"never\"\n", 3, "leave, restore or off"},
                    BadCase{"[[unit]]\nip = \"1.2.3.4\"\nfailsafe_outputs = 128\n", 3, "0 to 127"},
                    BadCase{"[[unit]]\nip = \"1.2.3.4\"\nmodbus_id = 0\n", 3, "1 to 247"},
                    BadCase{"[[unit]]\nip = \"1.2.3.4\"\n[[unit]]\nip = \"1.2.3.4\"\n", 4, "a second unit at"},
                    BadCase{"[[unit]]\nid = \"a\"\nip = \"1.2.3.4\"\n[[unit]]\nid = \"a\"\nip = \"1.2.3.5\"\n", 5,
                            "a second unit with id"},
                    BadCase{"[[unit]]\nip = \"1.2.3.4\"\nmodbus_id = 3\n[[unit]]\nip = \"1.2.3.5\"\nmodbus_id = 3\n", 6,
                            "modbus_id 3"},
                    BadCase{"[web]\nlisten = \"8080\"\n", 2, "HOST:PORT"},
                    BadCase{"[web]\nlisten = \"0.0.0.0:8080\"\n", 2, "needs token_file"},
                    BadCase{"[web]\nlisten = \"[::]:8080\"\n", 2, "needs token_file"},
                    BadCase{"[web]\nmax_connections = 0\n", 2, "max_connections must be"},
                    BadCase{"[web]\nmax_connections_per_peer = 1.5\n", 2, "max_connections_per_peer must be"},
                    BadCase{"[history]\nkeep_days = 0\n", 2, "keep_days"},
                    BadCase{"[modbus]\nlisten = \"127.0.0.1:\"\n", 2, "HOST:PORT"},
                    BadCase{"[unit]\nip = \"1.2.3.4\"\n", 1, "[[unit]]"},
                    BadCase{"colour = \"red\"\n", 1, "unknown key \"colour\""}));

TEST(DaemonConfig, EveryErrorOfAFileInTheOrderOfItsLines) {
    std::vector<ConfigError> errors = errors_of(R"([mqtt]
bogus = 1
[[unit]]
ip = "300.1.1.1"
poll_ms = 1
[[unit]]
mac = "xx"
on_return = "maybe"
)");
    std::vector<int> lines;
    for (const ConfigError &e : errors) lines.push_back(e.line);
    EXPECT_EQ(lines, (std::vector<int>{2, 4, 5, 7, 8}));
}

TEST(DaemonConfig, APasswordFilesLineEndIsNotPartOfThePassword) {
    char path[] = "/tmp/karveld-pw-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "s3cret\n", 7), 7);
    close(fd);
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config(std::string("[mqtt]\nusername = \"u\"\npassword_file = \"") + path + "\"\n",
                                      "k.toml", c, errors));
    unlink(path);
    EXPECT_EQ(c.mqtt.password, "s3cret");
}
