// The configuration parser: what a good file gives, and for a bad one
// every error with its line.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/settings.h"

using karveld::Config;
using karveld::ConfigError;

namespace {

// Every `from` in text replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A line of text that sets key or shows it commented out: "key = …" or
// "# key = …", any blanks before the '='.
bool has_key_line(const std::string &text, std::string_view key) {
    for (std::string_view start : {"\n", "\n# "}) {
        std::string head = std::string(start) + std::string(key);
        for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            std::size_t i = at + head.size();
            while (i < text.size() && text[i] == ' ') ++i;
            if (i > at + head.size() && i + 1 < text.size() && text[i] == '=' && text[i + 1] == ' ') return true;
        }
    }
    return false;
}

std::string file_text(const char *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line of roff as it reads: the words of a font macro (the alternating
// ones' joined), its escapes for dashes, quotes and fonts resolved; ""
// for any other request.
std::string roff_text(const std::string &line) {
    std::string text = line;
    if (!line.empty() && line[0] == '.') {
        const std::size_t space = line.find(' ');
        const std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
        const bool alternating = std::set<std::string>{"BR", "RB", "BI", "IB", "IR", "RI"}.count(macro) > 0;
        if (!alternating && macro != "B" && macro != "I") return "";
        text.clear();
        bool quoted = false;
        for (std::size_t i = space == std::string::npos ? line.size() : space + 1; i < line.size(); i++) {
            if (line[i] == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') text += line[++i];
            else if (line[i] == '"') quoted = !quoted;
            else if (line[i] != ' ' || quoted) text += line[i];
            else if (!alternating) text += ' ';
        }
    }
    for (auto [from, to] : {std::pair{"\\-", "-"},
                            {"\\(oq", "'"},
                            {"\\(cq", "'"},
                            {"\\(dq", "\""},
                            {"\\fB", ""},
                            {"\\fI", ""},
                            {"\\fR", ""},
                            {"\\fP", ""},
                            {"\\&", ""}})
        text = replace_all(text, from, to);
    return text;
}

// karveld(8)'s CONFIGURATION: a subsection per table (".SS [mqtt]") and a
// tagged paragraph per key; gives each "[table] key" with its paragraph's
// text, and the tables.
std::map<std::string, std::string> man_settings(const std::string &man, std::set<std::string> &tables) {
    std::map<std::string, std::string> keys;
    std::istringstream in(man.substr(man.find("\n.SH CONFIGURATION\n") + 1));
    std::string line, table, key;
    for (std::getline(in, line); std::getline(in, line) && line.rfind(".SH", 0) != 0;) {
        if (line.rfind(".SS ", 0) == 0) {
            table = line.substr(4);
            tables.insert(table);
            key.clear();
        } else if (line == ".TP" && std::getline(in, line)) {
            key = "[" + table.substr(table.find_first_not_of('['), table.find(']') - table.find_first_not_of('[')) +
                  "] " + roff_text(line);
            keys[key];
        } else if (line == ".PP") {
            key.clear();
        } else if (!key.empty()) {
            keys[key] += " " + roff_text(line);
        }
    }
    return keys;
}

// A table's header as the file writes it: [[unit]], [[cover]] and
// [[rule]] are lists of tables.
std::string table_header(std::string_view table) {
    const bool list = table == "unit" || table == "cover" || table == "rule";
    return (list ? "[[" : "[") + std::string(table) + (list ? "]]" : "]");
}

std::vector<ConfigError> errors_of(const std::string &text, karveld::NameLookup lookup = karveld::NameLookup::later) {
    Config c;
    std::vector<ConfigError> errors;
    bool good = karveld::parse_config(text, "k.toml", c, errors, lookup);
    EXPECT_EQ(good, errors.empty());
    return errors;
}

// A folder of its own for the files a configuration names; "@" in a
// configuration's text stands for it.
class ConfigFiles : public testing::Test {
protected:
    ConfigFiles() {
        char tmpl[] = "/tmp/karveld-config-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~ConfigFiles() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string in_dir(std::string text) const { return replace_all(std::move(text), "@", dir_); }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

} // namespace

TEST(DaemonConfig, TheDocumentedExampleAndItsDefaults) {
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
    EXPECT_EQ(c.modbus.idle_timeout.count(), 60);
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

using DaemonConfigFiles = ConfigFiles;

TEST_F(DaemonConfigFiles, RoomsAreOnWhenTheirTableIsThereAndOffByFlag) {
    write("token", "t0ken\n");
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config(in_dir(R"(
[mqtt]
enabled = false
url = "mqtts://broker.example:9883"
ca_file = "/etc/passwd"
[web]
listen = "0.0.0.0:8081"
token_file = "@/token"
max_connections_per_peer = 8
[history]
path = "@/history.db"
keep_days = 7
[modbus]
enabled = false
idle_timeout_s = 0
)"),
                                      "k.toml", c, errors))
        << errors[0].message;
    EXPECT_FALSE(c.mqtt.enabled);
    EXPECT_TRUE(c.mqtt.tls);
    EXPECT_EQ(c.mqtt.port, 9883);
    EXPECT_TRUE(c.web.enabled);
    EXPECT_EQ(c.web.listen, "0.0.0.0:8081");
    EXPECT_EQ(c.web.token, "t0ken");
    EXPECT_EQ(c.web.max_connections, 256);
    EXPECT_EQ(c.web.max_connections_per_peer, 8);
    EXPECT_TRUE(c.history.enabled);
    EXPECT_EQ(c.history.keep_days, 7);
    EXPECT_EQ(c.history.path, dir() + "/history.db");
    EXPECT_FALSE(c.modbus.enabled);
    EXPECT_EQ(c.modbus.idle_timeout.count(), 0);
}

// [sparkplug] connects to [mqtt]'s broker as [mqtt] does unless it says
// otherwise, under an id of its own; its node is the daemon's id by default.
TEST(DaemonConfig, SparkplugTakesMqttsBrokerUnlessItNamesItsOwn) {
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config("[daemon]\nid = \"d1\"\n[mqtt]\nurl = \"mqtt://broker:1884\"\nusername = \"u\"\n"
                                      "[sparkplug]\ngroup_id = \"plant1\"\n",
                                      "k.toml", c, errors));
    EXPECT_TRUE(c.sparkplug.enabled);
    EXPECT_EQ(c.sparkplug.group_id, "plant1");
    EXPECT_EQ(c.sparkplug.edge_node_id, "d1");
    EXPECT_EQ(c.sparkplug.primary_host_id, "");
    EXPECT_EQ(c.sparkplug.broker.host, "broker");
    EXPECT_EQ(c.sparkplug.broker.port, 1884);
    EXPECT_EQ(c.sparkplug.broker.username, "u");
    EXPECT_EQ(c.sparkplug.broker.client_id, "karveld-d1-sparkplug");
    ASSERT_TRUE(karveld::parse_config("[mqtt]\nurl = \"mqtt://broker:1884\"\n[sparkplug]\ngroup_id = \"g\"\n"
                                      "edge_node_id = \"n\"\nurl = \"mqtts://other\"\nclient_id = \"sp\"\n",
                                      "k.toml", c, errors));
    EXPECT_EQ(c.sparkplug.edge_node_id, "n");
    EXPECT_EQ(c.sparkplug.broker.host, "other");
    EXPECT_EQ(c.sparkplug.broker.port, 8883);
    EXPECT_TRUE(c.sparkplug.broker.tls);
    EXPECT_EQ(c.sparkplug.broker.client_id, "sp");
    EXPECT_EQ(c.mqtt.host, "broker");
    // Without its table, or with enabled = false, it does not run.
    ASSERT_TRUE(karveld::parse_config("", "k.toml", c, errors));
    EXPECT_FALSE(c.sparkplug.enabled);
    ASSERT_TRUE(karveld::parse_config("[sparkplug]\nenabled = false\n", "k.toml", c, errors));
    EXPECT_FALSE(c.sparkplug.enabled);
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
    testing::Values(
        BadCase{"[mqtt]\nurl = \"mqtt://x\"\n\nurl2 = 3\n", 4, "unknown key \"url2\" in [mqtt]"},
        BadCase{"[daemon]\nid = \"a/b\"\n", 2, "id must be"}, BadCase{"[daemon\n", 1, ""},
        BadCase{"[daemon]\nstate_dir = \"var/lib\"\n", 2, "absolute path"},
        BadCase{"[daemon]\nstate_dir = \"/etc/passwd\"\n", 2, "/etc/passwd: not a directory"},
        BadCase{"[daemon]\nstate_dir = \"/etc/passwd/a/\"\n", 2, "created: /etc/passwd is not a dir"},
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
        BadCase{"[[unit]]\nip = \"1.2.3.4\"\nchannels = [\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\"]\n", 3,
                "up to 7"},
        BadCase{"[[unit]]\nip = \"1.2.3.4\"\non_return = \"never\"\n", 3, "leave, restore or off"},
        BadCase{"[[unit]]\nip = \"1.2.3.4\"\nfailsafe_outputs = 128\n", 3, "0 to 127"},
        BadCase{"[[unit]]\nip = \"1.2.3.4\"\nmodbus_id = 0\n", 3, "1 to 247"},
        BadCase{"[[unit]]\nip = \"1.2.3.4\"\n[[unit]]\nip = \"1.2.3.4\"\n", 4, "a second unit at"},
        BadCase{"[[unit]]\nid = \"a\"\nip = \"1.2.3.4\"\n[[unit]]\nid = \"a\"\nip = \"1.2.3.5\"\n", 5,
                "a second unit with id"},
        BadCase{"[[unit]]\nip = \"1.2.3.4\"\nmodbus_id = 3\n[[unit]]\nip = \"1.2.3.5\"\nmodbus_id = 3\n", 6,
                "modbus_id 3"},
        BadCase{"[web]\nlisten = \"8080\"\n", 2, "ADDRESS:PORT"},
        BadCase{"[web]\nlisten = \"0.0.0.0:8080\"\n", 2, "needs token_file"},
        BadCase{"[web]\nlisten = \"[::]:8080\"\n", 2, "needs token_file"},
        BadCase{"[web]\nmax_connections = 0\n", 2, "max_connections must be"},
        BadCase{"[web]\nmax_connections_per_peer = 1.5\n", 2, "max_connections_per_peer must be"},
        BadCase{"[history]\npath = \"/tmp/karveld.db\"\nkeep_days = 0\n", 3, "keep_days"},
        BadCase{"[modbus]\nlisten = \"127.0.0.1:\"\n", 2, "HOST:PORT"},
        BadCase{"[sparkplug]\nedge_node_id = \"n\"\n", 1, "[sparkplug] needs a group_id"},
        BadCase{"[sparkplug]\ngroup_id = \"a/b\"\n", 2, "group_id must be a non-empty topic level"},
        BadCase{"[sparkplug]\ngroup_id = \"\"\n", 2, "group_id must be"},
        BadCase{"[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"n+\"\n", 3, "edge_node_id must be"},
        BadCase{"[sparkplug]\ngroup_id = \"g\"\nprimary_host_id = \"h#\"\n", 3, "primary_host_id must"},
        BadCase{"[sparkplug]\ngroup_id = \"g\"\nurl = \"http://x\"\n", 3, "mqtt://"},
        BadCase{"[sparkplug]\ngroup_id = \"g\"\npassword_file = \"/etc/passwd\"\n", 3, "needs a username"},
        BadCase{"[mqtt]\nclient_id = \"k\"\n[sparkplug]\ngroup_id = \"g\"\nclient_id = \"k\"\n", 5, "ids of their own"},
        BadCase{"[modbus]\nidle_timeout_s = -1\n", 2, "idle_timeout_s must be a whole number from 0"},
        BadCase{"[modbus]\nidle_timeout_s = 1.5\n", 2, "idle_timeout_s"},
        BadCase{"[unit]\nip = \"1.2.3.4\"\n", 1, "[[unit]]"},
        BadCase{"colour = \"red\"\n", 1, "unknown key \"colour\""},
        BadCase{"[daemon]\nretry_max_ms = 999\n", 2, "retry_max_ms must be a whole number from 1000"},
        BadCase{"[[unit]]\nip = \"1.2.3.4\"\nretry_max_ms = 3600001\n", 3, "retry_max_ms"},
        BadCase{"[[unit]]\nip = \"1.2.3.4\"\ndebounce = 0\n", 3, "debounce must be a whole number"},
        BadCase{"[[unit]]\nip = \"1.2.3.4\"\ndebounce = 101\n", 3, "1 to 100"}));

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

// What the start reads outside the file fails the check too, at its line:
// each case's text ("@": the test's folder), its line and words.
struct OutsideCase {
    const char *name;
    const char *text;
    int line;
    const char *words;
};

class DaemonConfigOutside : public ConfigFiles, public testing::WithParamInterface<OutsideCase> {};

TEST_P(DaemonConfigOutside, FailsTheCheckAtItsLine) {
    write("token", "control\n");
    write("empty", "");
    write("blank", " \n\nsecond line\n");
    write("same", "control\r\n");
    ASSERT_EQ(mkfifo((dir() + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir() + "/db");
    std::vector<ConfigError> errors = errors_of(in_dir(GetParam().text), karveld::NameLookup::now);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].line, GetParam().line) << errors[0].message;
    EXPECT_NE(errors[0].message.find(in_dir(GetParam().words)), std::string::npos) << errors[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonConfigOutside,
    testing::Values(
        OutsideCase{"MissingToken", "[web]\ntoken_file = \"@/none\"\n", 2, "cannot read token_file @"},
        OutsideCase{"EmptyToken", "[web]\n\nreadonly_token_file = \"@/empty\"\n", 3, "holds no token"},
        OutsideCase{"BlankFirstLine", "[web]\ntoken_file = \"@/blank\"\n", 2, "holds no token"},
        OutsideCase{"SameTokens", "[web]\ntoken_file = \"@/token\"\nreadonly_token_file = \"@/same\"\n", 3,
                    "hold the same token"},
        OutsideCase{"FifoToken", "[web]\ntoken_file = \"@/fifo\"\n", 2, "not a regular file"},
        OutsideCase{"FifoPassword", "[mqtt]\nusername = \"u\"\npassword_file = \"@/fifo\"\n", 3, "not a regular file"},
        OutsideCase{"ListenByName", "[web]\nlisten = \"localhost6:8080\"\ntoken_file = \"@/token\"\n", 2,
                    "numeric address"},
        OutsideCase{"NoHistoryFolder", "[history]\npath = \"@/gone/history.db\"\n", 2, "No such file"},
        OutsideCase{"HistoryIsAFolder", "[history]\npath = \"@/db\"\n", 2, "directory"},
        OutsideCase{"HistoryIsAFifo", "[history]\npath = \"@/fifo\"\n", 2, "not a regular file"},
        OutsideCase{"ModbusNameUnknown", "[modbus]\nlisten = \"no-such-host.invalid:1502\"\n", 2, "does not resolve"}),
    [](const testing::TestParamInfo<OutsideCase> &i) { return std::string(i.param.name); });

// The check matches the start: a room that does not run reads nothing,
// and a reload on the loop looks up no name.
TEST_F(DaemonConfigFiles, OnlyWhatTheStartWillUseIsChecked) {
    EXPECT_TRUE(errors_of(in_dir("[web]\nenabled = false\ntoken_file = \"@/none\"\n[history]\nenabled = false\n"
                                 "[mqtt]\nenabled = false\nusername = \"u\"\npassword_file = \"@/none\"\n"),
                          karveld::NameLookup::now)
                    .empty());
    EXPECT_TRUE(errors_of("[modbus]\nlisten = \"no-such-host.invalid:1502\"\n", karveld::NameLookup::later).empty());
    EXPECT_TRUE(errors_of("[modbus]\nlisten = \"localhost:1502\"\n", karveld::NameLookup::now).empty());
    write("a", "one\n");
    write("b", "two\n");
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config(
        in_dir("[web]\nlisten = \"localhost:8080\"\ntoken_file = \"@/a\"\nreadonly_token_file = \"@/b\"\n"
               "[history]\npath = \"@/history.db\"\n"),
        "k.toml", c, errors));
    EXPECT_EQ(c.web.token, "one");
    EXPECT_EQ(c.web.readonly_token, "two");
}

// credential:NAME is the file NAME in $CREDENTIALS_DIRECTORY (systemd's
// LoadCredential=), for every *_file setting.
TEST_F(DaemonConfigFiles, CredentialsComeFromTheCredentialsDirectory) {
    write("web", "control\n");
    write("pw", "s3cret\n");
    std::string ca = write("ca", "-----BEGIN CERTIFICATE-----\n");
    const std::string text = "[mqtt]\nurl = \"mqtts://broker:8883\"\nusername = \"u\"\npassword_file = "
                             "\"credential:pw\"\nca_file = \"credential:ca\"\n"
                             "[web]\ntoken_file = \"credential:web\"\n";
    ASSERT_EQ(setenv("CREDENTIALS_DIRECTORY", dir().c_str(), 1), 0);
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config(text, "k.toml", c, errors)) << errors[0].message;
    EXPECT_EQ(c.mqtt.password, "s3cret");
    EXPECT_EQ(c.mqtt.ca_file, ca);
    EXPECT_EQ(c.web.token, "control");

    struct Bad {
        const char *setting;
        std::string words;
    };
    for (Bad bad : {Bad{"credential:", "plain file name"}, Bad{"credential:../web", "plain file name"},
                    Bad{"credential:..", "plain file name"}, Bad{"credential:.", "plain file name"},
                    Bad{"credential:none", "credential:none (" + dir() + "/none)"}}) {
        SCOPED_TRACE(bad.setting);
        errors = errors_of(std::string("[web]\ntoken_file = \"") + bad.setting + "\"\n");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].line, 2);
        EXPECT_NE(errors[0].message.find(bad.words), std::string::npos) << errors[0].message;
    }
    ASSERT_EQ(unsetenv("CREDENTIALS_DIRECTORY"), 0);
    errors = errors_of(text);
    ASSERT_EQ(errors.size(), 3u);
    for (std::size_t i = 0; i < errors.size(); i++) {
        EXPECT_EQ(errors[i].line, std::vector<int>({4, 5, 7})[i]);
        EXPECT_NE(errors[i].message.find("CREDENTIALS_DIRECTORY is not set"), std::string::npos) << errors[i].message;
    }
}

TEST(DaemonConfig, AnUnknownKeyNamesTheNearestKnownOne) {
    struct Case {
        const char *text, *message;
    };
    for (Case k :
         {Case{"[[unit]]\nip = \"1.2.3.4\"\npol_ms = 5\n",
               "unknown key \"pol_ms\" in [[unit]]; did you mean \"poll_ms\"?"},
          Case{"[histroy]\n", "unknown key \"histroy\" in the file; did you mean \"history\"?"},
          Case{"[mqtt]\nUser_Name = \"u\"\n", "unknown key \"User_Name\" in [mqtt]; did you mean \"username\"?"},
          Case{"[[unit]]\nip = \"1.2.3.4\"\nfailsafe_after = 1\n",
               "unknown key \"failsafe_after\" in [[unit]]; did you mean \"failsafe_after_s\"?"},
          Case{"[daemon]\nretry_maxms = 1\n",
               "unknown key \"retry_maxms\" in [daemon]; did you mean \"retry_max_ms\"?"},
          Case{"[web]\nlistne = \"x\"\n", "unknown key \"listne\" in [web]; did you mean \"listen\"?"},
          Case{"[mqtt]\ncolour = 1\n", "unknown key \"colour\" in [mqtt]"},
          Case{"[[unit]]\nip = \"1.2.3.4\"\nxy = 1\n", "unknown key \"xy\" in [[unit]]"}}) {
        SCOPED_TRACE(k.text);
        std::vector<ConfigError> errors = errors_of(k.text);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message.rfind(k.message, 0), 0u) << errors[0].message;
        // Far from every key: no guess.
        if (std::string(k.message).find("did you mean") == std::string::npos) {
            EXPECT_EQ(errors[0].message.find("did you mean"), std::string::npos) << errors[0].message;
        }
    }
}

TEST(DaemonConfig, AFileWithoutUnitsIsGoodButSaysSo) {
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config("[mqtt]\nenabled = false\n", "k.toml", c, errors));
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_NE(c.warnings[0].message.find("no [[unit]]"), std::string::npos);
    ASSERT_TRUE(karveld::parse_config("[[unit]]\nip = \"1.2.3.4\"\n", "k.toml", c, errors));
    EXPECT_TRUE(c.warnings.empty());
}

// A lost unit is tried again at most retry_max_ms apart: [daemon]'s for
// every unit, a unit's own over it; debounce per unit.
TEST(DaemonConfig, RetryCapAndDebounce) {
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config("[[unit]]\nip = \"1.2.3.4\"\n", "k.toml", c, errors));
    EXPECT_EQ(c.units[0].unit.retry_max, std::chrono::milliseconds(5000));
    EXPECT_EQ(c.units[0].unit.debounce, 1);
    ASSERT_TRUE(karveld::parse_config("[daemon]\nretry_max_ms = 2000\n[[unit]]\nip = \"1.2.3.4\"\n"
                                      "[[unit]]\nip = \"1.2.3.5\"\nretry_max_ms = 60000\ndebounce = 3\n",
                                      "k.toml", c, errors));
    EXPECT_EQ(c.units[0].unit.retry_max, std::chrono::milliseconds(2000));
    EXPECT_EQ(c.units[1].unit.retry_max, std::chrono::milliseconds(60000));
    EXPECT_EQ(c.units[1].unit.debounce, 3);
    // Either one changed is a change the engine takes on a reload.
    karvel::engine::UnitConfig other = c.units[0].unit;
    other.retry_max = std::chrono::milliseconds(3000);
    EXPECT_FALSE(karveld::same_unit(c.units[0].unit, other));
}

// The example shows every table and key the parser takes, and is good:
// as it is, and with every room switched on (its history moved into the
// test's folder, where /var/lib/karvel may not be).
TEST_F(DaemonConfigFiles, TheExampleHoldsEveryKeyAndIsGood) {
    const std::string example = file_text(KARVELD_EXAMPLE);
    ASSERT_FALSE(example.empty());
    // Each table's parts of the example: from each of its headers to the
    // next one ([unit.channel.N] as any of its channels' tables).
    auto part_of = [&example](std::string_view table) {
        std::string header = table_header(table);
        if (header.ends_with(".N]")) header = header.substr(0, header.size() - 2);
        else header += "\n";
        std::string part;
        for (std::size_t from = example.find("\n" + header); from != std::string::npos;
             from = example.find("\n" + header, from + 1)) {
            std::size_t to = example.find("\n[", from + header.size());
            part += example.substr(from, to == std::string::npos ? std::string::npos : to - from);
        }
        return part;
    };
    for (const karveld::TableKeys &t : karveld::known_keys()) {
        if (t.table.empty()) {
            for (std::string_view table : t.keys)
                EXPECT_FALSE(part_of(table).empty()) << "the example has no table " << table;
            continue;
        }
        std::string part = part_of(t.table);
        for (std::string_view key : t.keys) {
            // A table within the table ([unit.channel.N]) has parts of its own.
            const std::string sub = std::string(t.table) + "." + std::string(key) + ".N";
            if (std::any_of(karveld::known_keys().begin(), karveld::known_keys().end(),
                            [&sub](const karveld::TableKeys &k) { return k.table == sub; })) {
                EXPECT_FALSE(part_of(sub).empty()) << "the example has no " << table_header(sub);
                continue;
            }
            // Set, or shown commented out: "key = " or "# key = " at a line's start.
            EXPECT_TRUE(has_key_line(part, key)) << "the example's [" << t.table << "] has no " << key;
        }
    }
    std::vector<ConfigError> errors;
    Config c;
    EXPECT_TRUE(karveld::parse_config(example, KARVELD_EXAMPLE, c, errors, karveld::NameLookup::now))
        << (errors.empty() ? "" : errors[0].message);
    std::string on =
        replace_all(replace_all(example, "\nenabled = false", "\nenabled = true"), "/var/lib/karvel", dir());
    ASSERT_NE(on, example);
    errors.clear();
    EXPECT_TRUE(karveld::parse_config(on, KARVELD_EXAMPLE, c, errors, karveld::NameLookup::now))
        << (errors.empty() ? "" : errors[0].message);
    EXPECT_TRUE(c.web.enabled && c.history.enabled && c.modbus.enabled);
}

TEST(DaemonConfig, TheStateDirFromTheFileElseSystemdsElseVarLib) {
    auto state_dir = [](const std::string &text) {
        Config c;
        std::vector<ConfigError> errors;
        EXPECT_TRUE(karveld::parse_config(text, "k.toml", c, errors)) << errors[0].message;
        return std::make_pair(c.daemon.state_dir, c.daemon.state_dir_line);
    };
    unsetenv("STATE_DIRECTORY");
    EXPECT_EQ(state_dir(""), std::make_pair(std::string("/var/lib/karveld"), 0));
    // The first of systemd's StateDirectory= entries.
    setenv("STATE_DIRECTORY", "/tmp:/var/tmp", 1);
    EXPECT_EQ(state_dir(""), std::make_pair(std::string("/tmp"), 0));
    EXPECT_EQ(state_dir("[daemon]\nid = \"a\"\nstate_dir = \"/var/tmp/karveld-never-made/s\"\n"),
              std::make_pair(std::string("/var/tmp/karveld-never-made/s"), 3));
    unsetenv("STATE_DIRECTORY");
    // Checked, not made: a directory that can be created is not created yet.
    EXPECT_FALSE(std::filesystem::exists("/var/tmp/karveld-never-made"));
}

// The dashboard's address for Home Assistant's link: as given, else from
// listen, and none from a wildcard address, which says nothing of how
// people reach it.
TEST_F(DaemonConfigFiles, TheDashboardsPublicUrlAndItsDefaultFromListen) {
    write("t", "token\n");
    struct Case {
        const char *web, *url; // url: nullptr for an error on line 3
    } cases[] = {
        {"listen = \"127.0.0.1:8080\"", "http://127.0.0.1:8080/"},
        {"listen = \"localhost:9000\"\ntoken_file = \"@/t\"", "http://localhost:9000/"},
        {"listen = \"[::1]:8080\"", "http://[::1]:8080/"},
        {"listen = \"0.0.0.0:8080\"\ntoken_file = \"@/t\"", ""},
        {"listen = \"[::]:8080\"\ntoken_file = \"@/t\"", ""},
        {"listen = \"0.0.0.0:8080\"\npublic_url = \"https://karvel.example/site1/\"\ntoken_file = \"@/t\"",
         "https://karvel.example/site1/"},
        {"listen = \"127.0.0.1:8080\"\npublic_url = \"http://10.0.0.5:8080/\"", "http://10.0.0.5:8080/"},
        {"listen = \"127.0.0.1:8080\"\npublic_url = \"karvel.example\"", nullptr},
        {"listen = \"127.0.0.1:8080\"\npublic_url = \"ftp://karvel.example/\"", nullptr},
        {"listen = \"127.0.0.1:8080\"\npublic_url = \"http://\"", nullptr},
        {"listen = \"127.0.0.1:8080\"\npublic_url = \"http://a b/\"", nullptr},
        {"listen = \"127.0.0.1:8080\"\npublic_url = 8080", nullptr},
    };
    for (const Case &k : cases) {
        Config c;
        std::vector<ConfigError> errors;
        bool good = karveld::parse_config(in_dir(std::string("[web]\n") + k.web + "\n"), "k.toml", c, errors);
        if (!k.url) {
            ASSERT_FALSE(good) << k.web;
            EXPECT_EQ(errors[0].line, 3) << k.web;
            EXPECT_NE(errors[0].message.find("public_url"), std::string::npos) << errors[0].message;
            continue;
        }
        ASSERT_TRUE(good) << k.web << ": " << (errors.empty() ? "" : errors[0].message);
        EXPECT_EQ(c.web.public_url, k.url) << k.web;
    }
    // Without [web] there is no dashboard to link to.
    Config none;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config("", "k.toml", none, errors));
    EXPECT_EQ(none.web.public_url, "");
}

// One parser for every listen address: the Modbus room's takes a name to
// look up, the web server's only a numeric address (localhost: 127.0.0.1);
// beyond loopback the web's needs a token.
TEST(DaemonConfig, ListenAddressesInTheFormsEachRoomTakes) {
    using karveld::ListenForm;
    struct Case {
        const char *text;
        ListenForm form;
        const char *host; // nullptr: refused
        std::uint16_t port;
    } cases[] = {
        {"127.0.0.1:1502", ListenForm::host, "127.0.0.1", 1502},
        {"plc-gw.lan:502", ListenForm::host, "plc-gw.lan", 502},
        {"plc-gw.lan:502", ListenForm::numeric, nullptr, 0},
        {"localhost:8080", ListenForm::numeric, "127.0.0.1", 8080},
        {"localhost:8080", ListenForm::host, "localhost", 8080},
        {"[::1]:8080", ListenForm::numeric, "::1", 8080},
        {"[fe80::1%eth0]:8080", ListenForm::numeric, nullptr, 0},
        {"0.0.0.0:65535", ListenForm::numeric, "0.0.0.0", 65535},
        {"0.0.0.0:65536", ListenForm::host, nullptr, 0},
        {"0.0.0.0:0", ListenForm::host, nullptr, 0},
        {"8080", ListenForm::host, nullptr, 0},
        {":8080", ListenForm::host, nullptr, 0},
        {"127.0.0.1:", ListenForm::host, nullptr, 0},
        {"127.0.0.1:80a", ListenForm::host, nullptr, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        std::string host;
        std::uint16_t port = 0;
        ASSERT_EQ(karveld::parse_listen(k.text, k.form, host, port), k.host != nullptr);
        if (!k.host) continue;
        EXPECT_EQ(host, k.host);
        EXPECT_EQ(port, k.port);
    }
    for (const char *loopback : {"127.0.0.1:8080", "127.3.2.1:8080", "localhost:8080", "[::1]:8080"})
        EXPECT_EQ(karveld::web_listen_refusal(loopback, false), "") << loopback;
    for (const char *beyond : {"0.0.0.0:8080", "192.168.1.2:8080", "[::]:8080", "[::ffff:127.0.0.1]:8080"}) {
        EXPECT_NE(karveld::web_listen_refusal(beyond, false).find("beyond loopback"), std::string::npos) << beyond;
        EXPECT_EQ(karveld::web_listen_refusal(beyond, true), "") << beyond;
    }
}

// karveld(8) lists every setting of the table, and only those: each with
// its default, a number with its range, and "Takes effect at the next
// start" where a reload leaves it for a restart (which the reload then
// names, so it must know how to compare it).
TEST(DaemonConfig, TheManPageListsEverySettingAsTheTableHasIt) {
    using karveld::Setting;
    using karveld::SettingType;
    std::set<std::string> tables;
    const std::map<std::string, std::string> documented = man_settings(file_text(KARVELD_MAN), tables);
    ASSERT_FALSE(documented.empty());
    std::set<std::string> named, table_names;
    for (const Setting &s : karveld::settings()) {
        const std::string table(s.table), key(s.key);
        if (s.type == SettingType::table) {
            table_names.insert(table_header(table.empty() ? key : table + "." + key + ".N"));
            continue;
        }
        const std::string name = "[" + table + "] " + key;
        named.insert(name);
        EXPECT_TRUE(s.store) << name;
        const bool restart = s.applies == karveld::Applies::restart;
        EXPECT_EQ(s.same != nullptr, restart) << name;
        auto it = documented.find(name);
        if (it == documented.end()) {
            ADD_FAILURE() << "karveld(8) has no " << name;
            continue;
        }
        const std::string &text = it->second;
        const std::string shown(s.shown);
        if (!shown.empty()) {
            EXPECT_TRUE(text.find("default " + shown) != std::string::npos ||
                        text.find("default: " + shown) != std::string::npos)
                << name << " (default " << shown << "):" << text;
        }
        if (s.type == SettingType::number) {
            EXPECT_NE(text.find(std::to_string(s.min) + " to " + std::to_string(s.max)), std::string::npos)
                << name << ":" << text;
        }
        EXPECT_EQ(text.find("Takes effect at the next start") != std::string::npos, restart) << name << ":" << text;
    }
    for (const auto &[name, text] : documented) EXPECT_TRUE(named.count(name)) << "karveld(8) has " << name;
    EXPECT_EQ(tables, table_names);
}

// The channel behaviours' tables reach the engine's configuration whole.
TEST(DaemonConfigChannels, TablesBecomeTheEnginesConfiguration) {
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(karveld::parse_config(R"([[unit]]
id = "gate"
ip = "10.0.0.1"
poll_ms = 20
interlock = [[6, 7]]
interlock_wait_ms = 500
[unit.channel.1]
press = true
press_double_ms = 300
press_long_ms = 1000
count = true
[unit.channel.2]
invert = true
[unit.channel.6]
auto_off_ms = 300000
pulse_ms = 1000
device_class = "outlet"
[[unit]]
id = "yard"
ip = "10.0.0.2"
[[cover]]
id = "door"
unit = "gate"
open = 4
close = 5
travel_ms = 20000
open_limit = 2
closed_limit = 3
[[rule]]
when = "gate:1 single"
do = "yard:5 pulse 2000"
[[rule]]
when = "gate:3 change"
do = "yard:6 follow_inverted"
[[rule]]
when = "gate:1 double"
do = "cover gate:door stop"
)",
                                      "k.toml", c, errors))
        << errors[0].message;
    EXPECT_TRUE(c.warnings.empty());
    const karvel::engine::UnitConfig &u = c.units[0].unit;
    EXPECT_EQ(u.interlock, (std::vector<std::uint8_t>{0x60}));
    EXPECT_EQ(u.interlock_wait.count(), 500);
    EXPECT_TRUE(u.per_channel[0].press && u.per_channel[0].count && !u.per_channel[0].invert);
    EXPECT_EQ(u.per_channel[0].press_double.count(), 300);
    EXPECT_EQ(u.per_channel[0].press_long.count(), 1000);
    EXPECT_TRUE(u.per_channel[1].invert);
    EXPECT_EQ(u.per_channel[5].auto_off.count(), 300000);
    EXPECT_EQ(u.per_channel[5].pulse.count(), 1000);
    EXPECT_EQ(u.per_channel[4].pulse.count(), 500);
    EXPECT_EQ(c.units[0].channels[5].device_class, "outlet");
    ASSERT_EQ(u.covers.size(), 1u);
    EXPECT_EQ(u.covers[0].id, "door");
    EXPECT_EQ(u.covers[0].open, 4);
    EXPECT_EQ(u.covers[0].close, 5);
    EXPECT_EQ(u.covers[0].travel.count(), 20000);
    EXPECT_EQ(u.covers[0].open_limit, 2);
    EXPECT_EQ(u.covers[0].closed_limit, 3);
    EXPECT_TRUE(c.units[1].unit.covers.empty());
    using Rule = karvel::engine::Rule;
    ASSERT_EQ(c.rules.size(), 3u);
    EXPECT_EQ(c.rules[0].unit, "gate");
    EXPECT_EQ(c.rules[0].channel, 1);
    EXPECT_EQ(c.rules[0].when, Rule::When::single);
    EXPECT_EQ(c.rules[0].target, "yard");
    EXPECT_EQ(c.rules[0].target_channel, 5);
    EXPECT_EQ(c.rules[0].action, Rule::Do::pulse);
    EXPECT_EQ(c.rules[0].pulse.count(), 2000);
    EXPECT_EQ(c.rules[1].when, Rule::When::change);
    EXPECT_EQ(c.rules[1].action, Rule::Do::follow_inverted);
    EXPECT_EQ(c.rules[2].action, Rule::Do::cover);
    EXPECT_EQ(c.rules[2].cover, "door");
    EXPECT_EQ(c.rules[2].cover_action, karvel::engine::CoverAction::stop);
    // A reload that changes only a channel's behaviour updates the unit.
    Config next;
    errors.clear();
    ASSERT_TRUE(karveld::parse_config("[[unit]]\nid = \"gate\"\nip = \"10.0.0.1\"\n[unit.channel.6]\nauto_off_ms = 1\n",
                                      "k.toml", next, errors));
    karvel::engine::UnitConfig plain = next.units[0].unit;
    plain.per_channel[5].auto_off = std::chrono::milliseconds(0);
    EXPECT_FALSE(karveld::same_unit(next.units[0].unit, plain));
}

// What --check-config refuses of the channel behaviours: each case a
// small file, the line of the refusal and words of its message (other
// errors may come with it).
class DaemonConfigChannelsBad : public testing::TestWithParam<BadCase> {};

TEST_P(DaemonConfigChannelsBad, RefusesAtTheLine) {
    const std::string text = "[[unit]]\nid = \"a\"\nip = \"10.0.0.1\"\n[[unit]]\nid = \"b\"\nip = \"10.0.0.2\"\n" +
                             std::string(GetParam().text);
    std::vector<ConfigError> errors = errors_of(text);
    ASSERT_FALSE(errors.empty()) << GetParam().text;
    bool found = false;
    for (const ConfigError &e : errors)
        found = found || (e.line == GetParam().line && e.message.find(GetParam().words) != std::string::npos);
    EXPECT_TRUE(found) << errors[0].line << ": " << errors[0].message;
}

// Lines 1-6 are units a and b; a case's own text starts at line 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonConfigChannelsBad,
    testing::Values(
        // A channel used as an input and as a relay, each pair of uses.
        BadCase{"interlock = [[4, 5]]\n[unit.channel.4]\npress = true\n", 9, "channel 4 of unit b is used as an input"},
        BadCase{"[unit.channel.1]\ncount = true\n[[cover]]\nid = \"g\"\nunit = \"b\"\nopen = 1\nclose = 2\n"
                "travel_ms = 1000\n",
                12, "an input (count, line 8) and as a relay (cover g's open, line 12)"},
        BadCase{"[unit.channel.3]\ninvert = true\nauto_off_ms = 100\n", 9, "input (invert"},
        BadCase{"[unit.channel.3]\npulse_ms = 100\n[[cover]]\nid = \"g\"\nunit = \"b\"\nopen = 1\nclose = 2\n"
                "travel_ms = 1000\nopen_limit = 3\n",
                15, "channel 3 of unit b"},
        BadCase{"interlock = [[4, 5]]\n[[rule]]\nwhen = \"b:4 rising\"\ndo = \"a:5 on\"\n", 9, "a rule's when"},
        BadCase{"[unit.channel.1]\npress = true\n[[rule]]\nwhen = \"a:2 rising\"\ndo = \"b:1 on\"\n", 11,
                "a relay (a rule's do"},
        // Groups that overlap.
        BadCase{"interlock = [[1, 2], [2, 3]]\n", 7, "channel 2 is in two interlock groups"},
        BadCase{"interlock = [[4, 6]]\n[[cover]]\nid = \"g\"\nunit = \"b\"\nopen = 4\nclose = 5\ntravel_ms = 1000\n",
                11, "also in an interlock group"},
        BadCase{"[[cover]]\nid = \"g\"\nunit = \"b\"\nopen = 4\nclose = 5\ntravel_ms = 1000\n"
                "[[cover]]\nid = \"h\"\nunit = \"b\"\nopen = 5\nclose = 6\ntravel_ms = 1000\n",
                16, "shares a relay with cover g"},
        // Rules on what does not exist, and follow with another edge.
        BadCase{"[[rule]]\nwhen = \"c:1 single\"\ndo = \"a:5 on\"\n", 8, "unit \"c\", which does not exist"},
        BadCase{"[[rule]]\nwhen = \"a:1 single\"\ndo = \"c:5 on\"\n", 9, "acts on unit \"c\""},
        BadCase{"[[rule]]\nwhen = \"a:8 single\"\ndo = \"b:5 on\"\n", 8, "channel 8 of a does not exist"},
        BadCase{"[[rule]]\nwhen = \"a:1 single\"\ndo = \"cover b:g open\"\n", 9, "cover b:g, which does not exist"},
        BadCase{"[[rule]]\nwhen = \"a:1 rising\"\ndo = \"b:5 follow\"\n", 9, "need when's change"},
        BadCase{"[[rule]]\nwhen = \"a:1 single\"\ndo = \"b:5 follow_inverted\"\n", 9, "need when's change"},
        // Failsafe outputs that would turn on two of a group.
        BadCase{"failsafe_outputs = 6\ninterlock = [[2, 3]]\n", 7, "turn on channels 2 and 3 of unit b"},
        BadCase{"failsafe_outputs = 24\n[[cover]]\nid = \"g\"\nunit = \"b\"\nopen = 4\nclose = 5\ntravel_ms = 1000\n",
                7, "channels 4 and 5 of unit b, which are interlocked"},
        // A cycle of follow rules.
        BadCase{"[[rule]]\nwhen = \"a:1 change\"\ndo = \"a:2 follow\"\n[[rule]]\nwhen = \"a:2 change\"\n"
                "do = \"a:1 follow\"\n",
                12, "follow rules make a cycle: a:1 -> a:2 -> a:1"},
        // The tables' own forms.
        BadCase{"interlock = [[4]]\n", 7, "lists of two or more channels"},
        BadCase{"interlock = [[4, 8]]\n", 7, "each from 1 to 7"},
        BadCase{"interlock = [4, 5]\n", 7, "interlock must be"},
        BadCase{"interlock_wait_ms = 60001\n", 7, "0 to 60000"},
        BadCase{"[unit.channel.8]\npress = true\n", 7, "channels are tables 1 to 7"},
        BadCase{"[unit.channel.1]\npres = true\n", 8, "did you mean \"press\""},
        BadCase{"[unit.channel.1]\npress_long_ms = 10\n", 8, "press_long_ms must be a whole number from 50"},
        BadCase{"[unit.channel.5]\npulse_ms = 0\n", 8, "pulse_ms must be"},
        BadCase{"[unit.channel.5]\ndevice_class = \"toaster\"\n", 8, "device class"},
        BadCase{"[[cover]]\nid = \"g\"\nunit = \"b\"\nopen = 4\n", 7, "needs close, travel_ms"},
        BadCase{"[[cover]]\nid = \"g\"\nunit = \"c\"\nopen = 4\nclose = 5\ntravel_ms = 1000\n", 7,
                "unit \"c\", which does not exist"},
        BadCase{"[[cover]]\nid = \"g\"\nunit = \"b\"\nopen = 4\nclose = 4\ntravel_ms = 1000\n", 10, "one relay"},
        BadCase{"[[cover]]\nid = \"g\"\nunit = \"b\"\nopen = 4\nclose = 5\ntravel_ms = 1000\n"
                "[[cover]]\nid = \"g\"\nunit = \"b\"\nopen = 6\nclose = 7\ntravel_ms = 1000\n",
                13, "a second cover \"g\""},
        BadCase{"[[rule]]\nwhen = \"a:1 single\"\n", 7, "needs do"},
        BadCase{"[[rule]]\nwhen = \"a:1 pressed\"\ndo = \"b:5 on\"\n", 8, "rising, falling, change"},
        BadCase{"[[rule]]\nwhen = \"a:1 single\"\ndo = \"b:5 pulse 0\"\n", 9, "pulse's length must be 1 to 3600000"},
        BadCase{"[[rule]]\nwhen = \"a:1 single\"\ndo = \"b:5 on 100\"\n", 9, "do must be"},
        BadCase{"[[rule]]\nwhen = \"a:1 single\"\ndo = \"cover b:g open 50\"\n", 9, "do must be"},
        BadCase{"[[rule]]\nwhen = \"a:1 single\"\ndo = \"cover b:g halfway\"\n", 9, "open, close, stop or toggle"}));

TEST(DaemonConfigChannels, PressEventsOnASlowPollAreWarnedOf) {
    for (auto [poll, warned] : {std::pair{"200", true}, {"50", false}, {"20", false}}) {
        Config c;
        std::vector<ConfigError> errors;
        ASSERT_TRUE(karveld::parse_config("[[unit]]\nip = \"10.0.0.1\"\npoll_ms = " + std::string(poll) +
                                              "\n[unit.channel.1]\npress = true\n",
                                          "k.toml", c, errors));
        ASSERT_EQ(c.warnings.size(), warned ? 1u : 0u) << poll;
        if (warned) {
            EXPECT_EQ(c.warnings[0].line, 3);
            EXPECT_NE(c.warnings[0].message.find("above 50"), std::string::npos) << c.warnings[0].message;
        }
    }
}

// The configuration that docs/CHANNELS.md shows is good as it stands.
TEST(DaemonConfigChannels, TheDocumentsExampleIsGood) {
    const std::string doc = file_text(CHANNELS_DOC);
    const std::size_t from = doc.find("```toml\n"), to = doc.find("```\n", from + 8);
    ASSERT_NE(from, std::string::npos);
    Config c;
    std::vector<ConfigError> errors;
    EXPECT_TRUE(karveld::parse_config(doc.substr(from + 8, to - from - 8), "CHANNELS.md", c, errors))
        << errors[0].line << ": " << errors[0].message;
    EXPECT_TRUE(c.warnings.empty());
    ASSERT_EQ(c.units.size(), 1u);
    EXPECT_EQ(c.units[0].unit.covers.size(), 1u);
    EXPECT_EQ(c.rules.size(), 1u);
}
