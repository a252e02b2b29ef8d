// The karvel tool against simulated units in the test network: each
// subcommand's output and exit status, its JSON parsed back, list over
// two networks, watch seeing a change, bad arguments that send nothing,
// failures named, progress only on a terminal, and Ctrl-C.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "testnet.h"
#include "tool_process.h"
#include "unit.h"

using nlohmann::json;

namespace {

const char *const MAC = "00-20-4A-E0-57-57";
const char *const IP = "192.168.1.10";
const char *const SILENT_IP = "192.168.1.99";
const char *const ABSENT_MAC = "00-20-4A-00-00-09";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

json parsed(const std::string &line) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    return j;
}

// One unit at 192.168.1.10 whose channels 1 to 3 are photocoupler inputs,
// inputs 1 and 3 on, and an address on its network that never answers.
class Tool : public testing::Test {
protected:
    void SetUp() override {
        network_ = net_.add_network("192.168.1.1/24");
        ASSERT_GE(network_, 0) << net_.last_error();
        unit_ = add_unit(network_, IP, MAC, 3, 0x05);
        ASSERT_TRUE(unit_);
        ASSERT_TRUE(net_.add_silent_address(network_, SILENT_IP)) << net_.last_error();
    }

    karvel_sim::Unit *add_unit(int network, const std::string &ip, const std::string &mac, int kinds, int inputs) {
        karvel_sim::UnitConfig config;
        config.ip = ip;
        config.mac = mac;
        config.photocouplers = kinds;
        config.inputs = (uint8_t)inputs;
        std::string error;
        units_.push_back(karvel_sim::start_unit(net_, network, config, &error));
        EXPECT_TRUE(units_.back()) << error;
        return units_.back().get();
    }

    karvel_sim::TestNet net_;
    int network_ = -1;
    karvel_sim::Unit *unit_ = nullptr;
    std::vector<std::unique_ptr<karvel_sim::Unit>> units_;
};

TEST_F(Tool, EachSubcommandAsText) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shows;
    };
    const std::vector<Case> cases = {
        {{"version"}, {"Karvel.DLL Rev. 2.001\n"}},
        {{"find", MAC}, {"192.168.1.10\n"}},
        {{"output", IP, "0x50"}, {"outputs of 192.168.1.10 set to 0x50"}},
        {{"input", IP},
         {"channel  kind          level\n", "1        photocoupler  on\n", "2        photocoupler  off\n",
          "5        relay         on\n", "6        relay         off\n", "data 0x55  status 7\n"}},
        {{"inout", IP, "2"}, {"7        relay         on\n", "data 0x55  status 7\n"}},
        {{"raw", IP, "127"}, {"85 reply bytes from 192.168.1.10\n", "0000  1b ", "0050  1b "}},
        {{"speed", IP, "20"}, {"20 calls of Dv_InOut to 192.168.1.10 in ", "per call: mean ", " median ", " p99 "}},
        {{"walk", IP, "--interval", "0.01", "--count", "3"},
         {"wrote 0x00  read data", "wrote 0x01  read data", "wrote 0x02  read data 0x"}},
    };
    for (const Case &c : cases) {
        ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
        for (const std::string &part : c.shows) EXPECT_TRUE(has(r.out, part)) << part << " in\n" << r.out;
    }
    // The walk wrote 0, 1, 2 and raw left 127 before it.
    EXPECT_EQ(unit_->outputs(), 0x02);
}

TEST_F(Tool, EachSubcommandAsJson) {
    json j = parsed(run_tool({"version", "--json"}).out);
    EXPECT_EQ(j["version"], "Karvel.DLL Rev. 2.001");
    EXPECT_EQ(j["result"], 0);
    EXPECT_EQ(j["result_name"], "OK");

    j = parsed(run_tool({"--json", "find", "00:20:4a:e0:57:57"}).out);
    EXPECT_EQ(j["ip"], IP);
    EXPECT_EQ(j["mac"], "00:20:4A:E0:57:57");

    j = parsed(run_tool({"output", IP, "85", "--json"}).out);
    EXPECT_EQ(j["value"], 85);
    EXPECT_EQ(j["result"], 0);
    EXPECT_EQ(unit_->outputs(), 0x55);

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"input", IP, "--json"}, std::vector<std::string>{"inout", IP, "0", "--json"}}) {
        j = parsed(run_tool(args).out);
        EXPECT_EQ(j["data"], 0x55);
        EXPECT_EQ(j["status"], 7);
        ASSERT_EQ(j["channels"].size(), 7u);
        for (int i = 0; i < 7; i++) {
            EXPECT_EQ(j["channels"][i]["channel"], i + 1);
            EXPECT_EQ(j["channels"][i]["kind"], i < 3 ? "photocoupler" : "relay");
            EXPECT_EQ(j["channels"][i]["level"], i % 2 == 0 ? 1 : 0);
        }
    }

    j = parsed(run_tool({"raw", IP, "0x7F", "--json"}).out);
    EXPECT_EQ(j["count"], 85);
    ASSERT_TRUE(unit_->wait_pin_connections(4));
    std::vector<uint8_t> sent = unit_->last_pin_connection().sent;
    EXPECT_EQ(j["bytes"].get<std::vector<uint8_t>>(), sent);

    j = parsed(run_tool({"speed", IP, "10", "--json"}).out);
    EXPECT_EQ(j["calls"], 10);
    for (const char *key : {"total_s", "mean_ms", "median_ms", "p99_ms"}) EXPECT_GT(j[key].get<double>(), 0) << key;
    EXPECT_LE(j["median_ms"].get<double>(), j["p99_ms"].get<double>());

    ToolProcess walk({"walk", IP, "--json", "--interval", "0.01", "--count", "9"});
    std::vector<int> values;
    for (std::string line = walk.line(); !line.empty(); line = walk.line()) values.push_back(parsed(line)["value"]);
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 4, 8, 16, 32, 64, 1}));

    j = parsed(run_tool({"set-ip", MAC, "192.168.1.20", "24", "--port", "10002", "--json"}).out);
    EXPECT_EQ(j["result"], 0);
    EXPECT_EQ(j["mask_bits"], 24);
    ASSERT_TRUE(unit_->wait_setup_dialogues(1));
    EXPECT_EQ(unit_->state().ip, "192.168.1.20");
    EXPECT_EQ(unit_->state().data_port, 10002);
    EXPECT_EQ(run_tool({"output", "192.168.1.20", "3"}).status, 0);
    EXPECT_EQ(unit_->outputs(), 3);
}

TEST_F(Tool, ListsUnitsOnEveryNetwork) {
    add_unit(network_, "192.168.1.11", "00-20-4A-E0-57-58", 0, 0);
    int second = net_.add_network("192.168.2.1/24");
    ASSERT_GE(second, 0) << net_.last_error();
    add_unit(second, "192.168.2.10", "00-20-4A-E0-60-01", 0, 0);
    // A second host address there: that network is still listened to once.
    ASSERT_EQ(karvel_sim::run_command({"ip", "addr", "add", "192.168.2.2/24", "dev", net_.bridge_name(second)}), 0);

    ToolRun r = run_tool({"list", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = parsed(r.out);
    std::set<std::vector<std::string>> units;
    for (const json &u : j["units"])
        units.insert({u["mac"].get<std::string>(), u["ip"].get<std::string>(), u["broadcast"].get<std::string>()});
    EXPECT_EQ(j["units"].size(), 3u);
    EXPECT_EQ(units, (std::set<std::vector<std::string>>{{MAC, IP, "192.168.1.255"},
                                                          {"00-20-4A-E0-57-58", "192.168.1.11", "192.168.1.255"},
                                                          {"00-20-4A-E0-60-01", "192.168.2.10", "192.168.2.255"}}));
    ASSERT_EQ(j["networks"].size(), 2u);
    EXPECT_EQ(j["networks"][1]["broadcast"], "192.168.2.255");
    EXPECT_EQ(j["networks"][1]["result"], 0);

    r = run_tool({"list"});
    EXPECT_TRUE(has(r.out, "MAC                IP               BROADCAST\n")) << r.out;
    EXPECT_TRUE(has(r.out, "00-20-4A-E0-60-01  192.168.2.10     192.168.2.255\n")) << r.out;
}

// A network whose answer is of the wrong length fails alone: the units of
// the other network are listed, and on a terminal the failure gets a line
// of its own after the progress line is cleared.
TEST_F(Tool, ListReportsAFailedNetworkAndListsTheOthers) {
    int second = net_.add_network("192.168.2.1/24");
    ASSERT_GE(second, 0) << net_.last_error();
    add_unit(second, "192.168.2.10", "00-20-4A-E0-60-01", 0, 0);
    unit_->set_discovery_fault(karvel_sim::DiscoveryFault::Length(20));

    ToolRun r = run_tool({"list", "--json"});
    EXPECT_EQ(r.status, 1);
    json j = parsed(r.out);
    EXPECT_EQ(j["result"], -510);
    ASSERT_EQ(j["networks"].size(), 2u);
    EXPECT_EQ(j["networks"][0]["result_name"], "ERR_UDP_ILLEGAL_RECV_DATA_BYTE");
    EXPECT_EQ(j["networks"][1]["result"], 0);
    ASSERT_EQ(j["units"].size(), 1u);
    EXPECT_EQ(j["units"][0]["ip"], "192.168.2.10");

    ToolProcess list({"list"}, ToolProcess::Stderr::terminal);
    EXPECT_EQ(list.finish(), 1);
    EXPECT_TRUE(has(list.err(), " (until 5 s pass without an answer)")) << list.err();
    EXPECT_TRUE(has(list.err(), "\r\033[Kkarvel: list: on the network 192.168.1.255: -510 ERR_UDP_ILLEGAL_RECV_DATA_BYTE: "))
        << list.err();
    EXPECT_TRUE(has(list.out(), "00-20-4A-E0-60-01  192.168.2.10     192.168.2.255\n")) << list.out();
}

TEST_F(Tool, WatchSeesAChangeAndEndsOnCtrlC) {
    ToolProcess watch({"watch", IP, "--interval", "20", "--json"});
    json first = parsed(watch.line());
    EXPECT_EQ(first["event"], "state");
    EXPECT_EQ(first["data"], 0x05);
    unit_->set_inputs(0x07);
    json change = parsed(watch.line());
    EXPECT_EQ(change["event"], "change");
    EXPECT_EQ(change["channel"], 2);
    EXPECT_EQ(change["level"], 1);
    EXPECT_EQ(change["data"], 0x07);
    EXPECT_EQ(std::string(change["time"]).size(), 24u); // 2026-01-31T12:34:56.789Z
    for (const json &line : {first, change}) {
        EXPECT_EQ(line["result"], 0) << line;
        EXPECT_EQ(line["result_name"], "OK") << line;
    }
    kill(watch.pid(), SIGINT);
    EXPECT_EQ(watch.finish(), 0);
    EXPECT_EQ(watch.err(), "");

    ToolProcess text({"watch", IP, "--interval", "20"});
    EXPECT_TRUE(has(text.line(), "  192.168.1.10  data 0x07  status 7"));
    unit_->set_inputs(0x06);
    EXPECT_TRUE(has(text.line(), "Z  channel 1  off"));
    // A unit that stopped answering is reported, and the watch ends as failed.
    unit_->set_pin_fault(karvel_sim::PinFault::NoListener());
    EXPECT_TRUE(text.error_shows("karvel: watch 192.168.1.10: -201 ERR_SENDERR"));
    kill(text.pid(), SIGINT);
    EXPECT_EQ(text.finish(), 1);
}

// Several units on the engine: a silent one shows as offline with its
// code and holds no other unit's lines back; a unit named by MAC is found.
TEST_F(Tool, WatchOverTheEngineKeepsEachUnitToItself) {
    add_unit(network_, "192.168.1.11", "00-20-4A-E0-57-58", 0, 0);
    // The bridge may take the new port's hardware address, which drops
    // its neighbour entries: the silent address's again.
    ASSERT_TRUE(net_.add_silent_address(network_, SILENT_IP)) << net_.last_error();
    ToolProcess watch({"watch", IP, SILENT_IP, "00-20-4a-e0-57-58", "--interval", "20", "--json"});
    std::vector<json> lines;
    // The next line of `unit` with `event`, or the first offline line, or
    // an empty object when the lines end.
    auto until = [&](const char *unit, const char *event) {
        for (std::string text = watch.line(); !text.empty(); text = watch.line()) {
            lines.push_back(parsed(text));
            const json &line = lines.back();
            if ((line["unit"] == unit && line["event"] == event) || line["event"] == "offline") return line;
        }
        return json::object();
    };
    for (const char *unit : {IP, SILENT_IP, "00-20-4A-E0-57-58"}) {
        json state = until(unit, "state");
        EXPECT_EQ(state["unit"], unit);
        EXPECT_EQ(state["known"], false);
    }
    // The first read, then a change: neither waits for the silent unit.
    json online = until(IP, "online");
    ASSERT_EQ(online["event"], "online") << "the silent unit held the first read back";
    EXPECT_EQ(online["inputs"], 0x05);
    unit_->set_inputs(0x07);
    json change = until(IP, "inputs");
    ASSERT_EQ(change["event"], "inputs") << "the silent unit held the change back";
    EXPECT_EQ(change["changed"], 0x02);
    json offline = until(SILENT_IP, "offline");
    EXPECT_EQ(offline["unit"], SILENT_IP);
    EXPECT_EQ(offline["result_name"], "ERR_TIMEOUT_ONCONNECTION");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json &l) {
        return l["unit"] == "00-20-4A-E0-57-58" && l["event"] == "online" && l["ip"] == "192.168.1.11";
    }));
    kill(watch.pid(), SIGINT);
    EXPECT_EQ(watch.finish(), 1); // a unit failed
    EXPECT_EQ(watch.err(), "");

    ToolProcess all({"watch", "--all", "--interval", "20"});
    std::string first = all.line(), second = all.line();
    EXPECT_TRUE(has(first, "  192.168.1.10  not read yet")) << first;
    EXPECT_TRUE(has(second, "  192.168.1.11  not read yet")) << second;
    EXPECT_TRUE(has(all.line(), "online  inputs "));
    kill(all.pid(), SIGINT);
    EXPECT_EQ(all.finish(), 0);
}

// A call under way when Ctrl-C comes can't be cut short; it is done, so
// its outcome is reported and the exit status is its own.
TEST_F(Tool, CtrlCDuringACallThatSucceedsReportsIt) {
    ToolProcess set({"set-ip", MAC, "192.168.1.20", "24", "--json"}, ToolProcess::Stderr::terminal);
    EXPECT_TRUE(set.error_shows("karvel: giving " + std::string(MAC)));
    kill(set.pid(), SIGINT);
    EXPECT_EQ(set.finish(), 0) << set.err();
    EXPECT_EQ(parsed(set.out())["result"], 0) << set.out();
    EXPECT_TRUE(unit_->wait_setup_dialogues(1));
    EXPECT_EQ(unit_->state().ip, "192.168.1.20");
}

// So also the first read of a watch, and the last step of a walk with a
// count: each is done and reported, and the command ends with 0.
TEST_F(Tool, CtrlCDuringTheFirstReadOrTheLastStepReportsIt) {
    struct {
        std::vector<std::string> args;
        const char *event;
    } cases[] = {{{"watch", IP, "--json"}, "state"}, {{"walk", IP, "--count", "1", "--json"}, nullptr}};
    int accepted = 0;
    for (const auto &c : cases) {
        unit_->set_pin_fault(karvel_sim::PinFault::Delay(1000), karvel_sim::Scope::next);
        ToolProcess tool(c.args);
        ASSERT_TRUE(unit_->wait_pin_accepts(++accepted));
        kill(tool.pid(), SIGINT);
        EXPECT_EQ(tool.finish(), 0) << c.args[0] << ": " << tool.err();
        json j = parsed(tool.out());
        EXPECT_EQ(j["result"], 0) << c.args[0];
        if (c.event) EXPECT_EQ(j["event"], c.event);
        else EXPECT_EQ(j["tick"], 1);
    }
}

// A reader that goes away (watch | head -n 1) ends the watch at its next
// line as Ctrl-C does, with the library closed, rather than by SIGPIPE.
TEST_F(Tool, WatchEndsWhenItsReaderGoesAway) {
    ToolProcess watch({"watch", IP, "--interval", "20"});
    EXPECT_TRUE(has(watch.line(), "  192.168.1.10  data 0x05  status 7"));
    watch.close_output();
    unit_->set_inputs(0x04);
    EXPECT_EQ(watch.finish(), 0);
    EXPECT_EQ(watch.err(), "");
}

// Ctrl-C in a speed test still reports the calls made, as a complete
// JSON object that says it was cut short.
TEST_F(Tool, SpeedInterruptedReportsTheCallsMade) {
    ToolProcess speed({"speed", IP, "10000000", "--json"});
    ASSERT_TRUE(unit_->wait_pin_connections(5));
    kill(speed.pid(), SIGINT);
    EXPECT_EQ(speed.finish(), 130);
    json j = parsed(speed.out());
    EXPECT_EQ(j["result"], 0);
    EXPECT_EQ(j["result_name"], "OK");
    EXPECT_EQ(j["interrupted"], true);
    EXPECT_GE(j["calls"].get<int>(), 5);
    EXPECT_TRUE(has(speed.err(), "karvel: interrupted; the library was closed")) << speed.err();
}

TEST(ToolHelp, ForTheToolAndEachSubcommand) {
    ToolRun all = run_tool({"--help"});
    EXPECT_EQ(all.status, 0);
    EXPECT_TRUE(has(all.out, "Exit status: 0 success, 1 "));
    for (const char *command :
         {"version", "find", "set-ip", "output", "input", "inout", "raw", "walk", "speed", "list", "watch"}) {
        EXPECT_TRUE(has(all.out, std::string("  ") + command + " ")) << command;
        ToolRun r = run_tool({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_TRUE(has(r.out, std::string("Usage: karvel ") + command + " [OPTIONS]")) << r.out;
        EXPECT_TRUE(has(r.out, "--json")) << command;
    }
}

TEST_F(Tool, BadArgumentsExitTwoAndSendNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"input"},
        {"input", "192.168.1"},
        {"input", "FFFF.FFFF"},
        {"input", IP, "extra"},
        {"output", IP, "128"},
        {"output", IP, "-1"},
        {"output", IP, "0x"},
        {"inout", IP, "ten"},
        {"raw", IP},
        {"find", "00-20-4A-E0-57"},
        {"find", "00-20-4A:E0-57-57"},
        {"set-ip", MAC, "192.168.1.20", "33"},
        {"set-ip", MAC, "192.168.1.20", "24", "--port", "70000"},
        {"speed", IP, "0"},
        {"walk", IP, "--interval", "0"},
        {"walk", IP, "--count", "0"},
        {"watch", IP, "--interval", "5"},
        {"input", IP, "--bogus"},
    };
    for (const auto &args : cases) {
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.err.rfind("karvel: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    }
    EXPECT_EQ(unit_->pin_connection_count(), 0);
    EXPECT_EQ(unit_->discovery_query_count(), 0);
    EXPECT_EQ(unit_->setup_dialogue_count(), 0);
}

TEST_F(Tool, FailuresNameTheCode) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string name, line;
    };
    const std::vector<Case> cases = {
        {{"input", SILENT_IP}, -101, "ERR_TIMEOUT_ONCONNECTION", "karvel: input 192.168.1.99: -101 ERR_TIMEOUT_ONCONNECTION: "},
        {{"find", ABSENT_MAC}, -1008, "ERR_DEVICE_NOTFOUND", "karvel: find 00-20-4A-00-00-09: -1008 ERR_DEVICE_NOTFOUND: "},
        {{"set-ip", MAC, "10.0.0.20", "8"}, -1007, "ERR_INPUTED_IP_MAY_UNREACHABLE", "-1007 ERR_INPUTED_IP_MAY_UNREACHABLE: "},
        // A refused connection shows at the send.
        {{"output", "127.0.0.1", "1"}, -201, "ERR_SENDERR", "karvel: output 127.0.0.1: -201 ERR_SENDERR: "},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_TRUE(has(r.err, c.line)) << r.err;
        // Not a terminal: the failure line and no progress.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        json j = parsed(r.out);
        EXPECT_EQ(j["result"], c.code);
        EXPECT_EQ(j["result_name"], c.name);
    }
}

TEST_F(Tool, ProgressOnATerminalAndCtrlCDuringAWait) {
    ToolProcess find({"find", ABSENT_MAC}, ToolProcess::Stderr::terminal);
    EXPECT_TRUE(find.error_shows("karvel: searching the host's networks for 00-20-4A-00-00-09 ... "));
    EXPECT_TRUE(find.error_shows(" s (at most 5.1 s on each network)"));
    kill(find.pid(), SIGINT);
    EXPECT_EQ(find.finish(), 130);
    EXPECT_TRUE(has(find.err(), "karvel: interrupted; the library was closed")) << find.err();
    EXPECT_EQ(find.out(), "");
}

} // namespace
