// The karvel tool against simulated units in the test network: each
// subcommand's output and exit status, its JSON parsed back, list over
// two networks, watch seeing a change, bad arguments that send nothing,
// failures named, progress only on a terminal, and Ctrl-C.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "../../tools/karvel/args.h"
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
        {{"walk", IP, "--interval", "10ms", "--count", "3"},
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

    ToolProcess walk({"walk", IP, "--json", "--interval", "10", "--count", "9"});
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
    EXPECT_TRUE(has(list.err(), " (until 5 s pass without a new unit, at most 15 s)")) << list.err();
    EXPECT_TRUE(
        has(list.err(), "\r\033[Kkarvel: list: on the network 192.168.1.255: -510 ERR_UDP_ILLEGAL_RECV_DATA_BYTE: "))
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
    EXPECT_TRUE(text.error_shows("Z watch 192.168.1.10: -201 ERR_SENDERR"));
    EXPECT_TRUE(has(text.err(), "karvel: 20")) << text.err(); // the time of the outage
    unit_->clear_pin_fault();
    EXPECT_TRUE(has(text.line(), "Z  192.168.1.10  answers again  data 0x06  status 7"));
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
        {"walk", IP, "--interval", "0.5"},
        {"walk", IP, "--interval", "2h"},
        {"output", IP, "4=on", "4=off"},
        {"output", IP, "8=on"},
        {"output", IP, "1=up"},
        {"output", IP, "0x55", "1=on"},
        {"input", IP, "0"},
        {"frob"},
        {"help", "frob"},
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
        {{"input", SILENT_IP},
         -101,
         "ERR_TIMEOUT_ONCONNECTION",
         "karvel: input 192.168.1.99: -101 ERR_TIMEOUT_ONCONNECTION: the unit did not answer the connection attempt "
         "in time. Nobody answered: is the unit on and reachable? `karvel list` shows the units that answer\n"},
        {{"find", ABSENT_MAC},
         -1008,
         "ERR_DEVICE_NOTFOUND",
         "karvel: find 00-20-4A-00-00-09: -1008 ERR_DEVICE_NOTFOUND: no unit with that MAC address answered. "
         "No unit answered to 00-20-4A-00-00-09: check the address, or run `karvel list`\n"},
        // A refused connection shows at the send.
        {{"output", "127.0.0.1", "1"},
         -201,
         "ERR_SENDERR",
         "karvel: output 127.0.0.1: -201 ERR_SENDERR: sending to the unit failed. The host refused the connection: "
         "is it a unit? is its port 30704 open?\n"},
        {{"input", "10.9.9.9"},
         -106,
         "ERR_CONNECT",
         "karvel: input 10.9.9.9: -106 ERR_CONNECT: the connection attempt failed at once. No route to it: is the "
         "address on one of this host's networks?\n"},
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

// The first Ctrl-C says at once what the tool waits for; the search then
// ends as interrupted. A second Ctrl-C quits at once.
TEST_F(Tool, ProgressOnATerminalAndCtrlCDuringAWait) {
    ToolProcess find({"find", ABSENT_MAC}, ToolProcess::Stderr::terminal);
    EXPECT_TRUE(find.error_shows("karvel: searching the host's networks for 00-20-4A-00-00-09 ... "));
    EXPECT_TRUE(find.error_shows(" s (at most 5.1 s on each network)"));
    kill(find.pid(), SIGINT);
    EXPECT_TRUE(find.error_shows(
        "\r\033[Kkarvel: stopping after the search, at most 5.1 s on each network; Ctrl-C again to quit now\r\n"));
    EXPECT_EQ(find.finish(), 130);
    EXPECT_TRUE(has(find.err(), "karvel: interrupted; the library was closed")) << find.err();
    EXPECT_EQ(find.out(), "");

    ToolProcess again({"find", ABSENT_MAC});
    ASSERT_TRUE(unit_->wait_discovery_queries(2));
    kill(again.pid(), SIGINT);
    EXPECT_TRUE(again.error_shows("Ctrl-C again to quit now"));
    kill(again.pid(), SIGINT);
    EXPECT_EQ(again.finish(), 130);
    EXPECT_TRUE(has(again.err(), "karvel: quit at once")) << again.err();
}

// A search that finds the unit after Ctrl-C shows the answer, but the user
// asked to stop: exit 130. The unit is on the second network, so the
// search waits on the first one before it finds it.
TEST_F(Tool, FindThatSucceedsAfterCtrlCReportsAsInterrupted) {
    int second = net_.add_network("192.168.2.1/24");
    ASSERT_GE(second, 0) << net_.last_error();
    add_unit(second, "192.168.2.10", "00-20-4A-E0-60-01", 0, 0);
    ToolProcess find({"find", "00-20-4A-E0-60-01", "--json"}, ToolProcess::Stderr::terminal);
    ASSERT_TRUE(unit_->wait_discovery_queries(1));
    kill(find.pid(), SIGINT);
    EXPECT_EQ(find.finish(), 130);
    json j = parsed(find.out());
    EXPECT_EQ(j["ip"], "192.168.2.10");
    EXPECT_EQ(j["result"], 0);
    EXPECT_EQ(j["interrupted"], true);
}

// During an address assignment a second Ctrl-C does not cut it short; it
// says why the tool waits. (A probe that is never answered holds the
// assignment for its 5 s wait.)
TEST_F(Tool, CtrlCTwiceDuringAnAssignmentWaitsAndSaysWhy) {
    unit_->set_probe(karvel_sim::Probe::silent);
    ToolProcess set({"set-ip", MAC, "192.168.1.20", "24"}, ToolProcess::Stderr::terminal);
    EXPECT_TRUE(set.error_shows("karvel: giving " + std::string(MAC)));
    kill(set.pid(), SIGINT);
    EXPECT_TRUE(set.error_shows("karvel: stopping after the address assignment, at most 20.1 s\r\n"));
    kill(set.pid(), SIGINT);
    EXPECT_TRUE(set.error_shows("karvel: still waiting for the address assignment"));
    set.finish();
    EXPECT_FALSE(has(set.err(), "quit at once")) << set.err();
}

// The tool's version and the library's; help as a subcommand; a subcommand
// that does not exist named with the ones that do.
TEST(ToolConventions, VersionHelpAndUnknownSubcommands) {
    for (const char *flag : {"--version", "-V"}) {
        ToolRun r = run_tool({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "karvel 2.001\nKarvel.DLL Rev. 2.001\n");
    }
    ToolRun help = run_tool({"help", "watch"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, run_tool({"watch", "--help"}).out);
    EXPECT_EQ(run_tool({"help"}).out, run_tool({"--help"}).out);

    ToolRun frob = run_tool({"frob"});
    EXPECT_EQ(frob.status, 2);
    EXPECT_TRUE(has(frob.err, "karvel: unknown subcommand 'frob'; the subcommands are version, find, set-ip, output,"))
        << frob.err;
    ToolRun missing = run_tool({"find"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(has(missing.err, "karvel: MAC is required\nTry 'karvel find --help'.\n")) << missing.err;
}

// Single channels: read the unit, change those, write; input shows only
// the channels asked for.
TEST_F(Tool, OutputAndInputOfSingleChannels) {
    ASSERT_EQ(run_tool({"output", IP, "0x50"}).status, 0);
    ToolRun r = run_tool({"output", IP, "4=on", "5=off", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parsed(r.out)["value"], 0x48);
    EXPECT_EQ(unit_->outputs(), 0x48);

    r = run_tool({"input", IP, "4", "1"});
    EXPECT_EQ(r.out, "channel  kind          level\n1        photocoupler  on\n4        relay         on\n"
                     "data 0x4D  status 7\n");
    json j = parsed(run_tool({"input", IP, "7", "--json"}).out);
    ASSERT_EQ(j["channels"].size(), 1u);
    EXPECT_EQ(j["channels"][0]["channel"], 7);
    EXPECT_EQ(j["channels"][0]["level"], 1);
}

TEST_F(Tool, AWriteToAUnitWithoutRelaysSaysSo) {
    karvel_sim::Unit *inputs_only = add_unit(network_, "192.168.1.12", "00-20-4A-E0-57-59", 7, 0x01);
    ASSERT_TRUE(inputs_only);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"output", "192.168.1.12", "0x7F"},
                                                 std::vector<std::string>{"output", "192.168.1.12", "2=on"}}) {
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.err, "karvel: no channel of this unit is a relay (all seven are photocoupler inputs)"))
            << r.err;
    }
}

// The tool is stricter than the library's network test: an address the
// unit could never take is refused before anything is sent (and so
// before a static neighbour entry is written for it).
TEST_F(Tool, SetIpRefusesAnAddressOnNoHostNetwork) {
    const char *const cases[][2] = {
        {"8.0.0.5", "8.0.0.5 lies on none of this host's networks (192.168.1.0/24 on "},
        {"0.0.0.0", "0.0.0.0 lies on none of this host's networks (192.168.1.0/24 on "},
        {"192.168.1.255", "192.168.1.255 is the broadcast address of 192.168.1.0/24"},
        {"192.168.1.0", "192.168.1.0 is the address of the network itself, 192.168.1.0/24"},
        {"192.168.1.1", "192.168.1.1 is this host's own address on "},
    };
    for (const auto &c : cases) {
        ToolRun r = run_tool({"set-ip", MAC, c[0], "24"});
        EXPECT_EQ(r.status, 2) << c[0];
        EXPECT_TRUE(has(r.err, std::string("karvel: set-ip: ") + c[1])) << r.err;
        EXPECT_TRUE(has(r.err, "; nothing was sent\n")) << r.err;
    }
    EXPECT_EQ(unit_->discovery_query_count(), 0);
    EXPECT_EQ(unit_->setup_dialogue_count(), 0);
    EXPECT_EQ(unit_->pin_connection_count(), 0);
}

// A hardware address that no unit answers to reads as such, and the
// static entry that the assignment wrote is named with how to remove it.
TEST_F(Tool, SetIpToAnAbsentUnitSaysWhatIsLeft) {
    ToolRun r = run_tool({"set-ip", ABSENT_MAC, "192.168.1.30", "24"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "No unit answered to 00-20-4A-00-00-09: check the address, or run `karvel list`")) << r.err;
    EXPECT_TRUE(has(r.err, "The static entry for 192.168.1.30 stays in the host's neighbour table; remove it with "
                           "`ip neigh del 192.168.1.30 dev " +
                               net_.bridge_name(network_) + "`"))
        << r.err;
    EXPECT_EQ(karvel_sim::run_command({"ip", "neigh", "del", "192.168.1.30", "dev", net_.bridge_name(network_)}), 0);
}

// Not root and no pkexec: the tool says what the assignment needs before
// it starts.
TEST_F(Tool, SetIpWithoutTheRightsSaysWhatItNeeds) {
    if (access("/usr/bin/pkexec", X_OK) == 0 || access("/bin/pkexec", X_OK) == 0) GTEST_SKIP() << "pkexec is installed";
    ChildProcess p("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", KARVEL_TOOL_PATH, "set-ip",
                                        MAC, "192.168.1.20", "24"});
    EXPECT_EQ(p.finish(), 1);
    EXPECT_TRUE(has(p.err(), "karvel: set-ip needs root: the assignment writes a static entry for 192.168.1.20 into "
                             "the host's neighbour table (arp -s), and pkexec"))
        << p.err();
    EXPECT_EQ(unit_->discovery_query_count(), 0);
    EXPECT_EQ(unit_->setup_dialogue_count(), 0);
}

// A flood of answers: one entry per (MAC, IP), at most 4,096, the drop
// said; and a network where new units keep coming is listened to for at
// most 15 s. The stand-in answers the query with new hardware addresses,
// each answer sent twice, at `rate` a second (0: as fast as it can),
// until it is stopped.
TEST_F(Tool, ListIsBoundedUnderAFloodOfAnswers) {
    std::string ns = net_.add_unit(network_, "192.168.1.50", "00-20-4A-00-00-50");
    ASSERT_FALSE(ns.empty()) << net_.last_error();
    auto listed_beside = [&](int rate) {
        ChildProcess flood("/usr/bin/ip", {"netns", "exec", ns, "python3", "-c", R"(
import socket, sys, time
rate = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("", 30718))
print("ready", flush=True)
_, host = s.recvfrom(64)
n = 0
while True:
    n += 1
    reply = bytes(24) + bytes([0, 0x20, 0x4A, (n >> 16) & 255, (n >> 8) & 255, n & 255])
    s.sendto(reply, host)
    s.sendto(reply, host)
    if rate:
        time.sleep(1 / rate)
    elif n % 20 == 0:
        time.sleep(0.002)
)",
                                           std::to_string(rate)});
        EXPECT_EQ(flood.line(), "ready");
        ToolRun r = run_tool({"list", "--json"});
        kill(flood.pid(), SIGTERM);
        flood.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    };

    ToolRun r = listed_beside(0);
    json j = parsed(r.out);
    std::set<std::pair<std::string, std::string>> entries;
    for (const json &u : j["units"]) entries.insert({u["mac"].get<std::string>(), u["ip"].get<std::string>()});
    EXPECT_EQ(entries.size(), j["units"].size()) << "one entry per (MAC, IP)";
    EXPECT_EQ(j["units"].size(), 4096u);
    EXPECT_GT(j["networks"][0]["dropped"].get<long>(), 0);
    EXPECT_TRUE(has(r.err, "answers of further units were dropped: at most 4096 units are listed")) << r.err;

    // New units that keep coming, well under the cap.
    r = listed_beside(100);
    j = parsed(r.out);
    EXPECT_EQ(j["networks"][0]["deadline_reached"], true);
    EXPECT_EQ(j["networks"][0]["dropped"], 0);
    EXPECT_LT(j["units"].size(), 4096u);
    EXPECT_TRUE(has(r.err, "answers still came after 15 s; those after were not heard")) << r.err;
}

// In order: by network, then by address.
TEST_F(Tool, ListIsInAStableOrder) {
    int second = net_.add_network("192.168.2.1/24");
    ASSERT_GE(second, 0) << net_.last_error();
    add_unit(second, "192.168.2.9", "00-20-4A-E0-60-02", 0, 0);
    add_unit(network_, "192.168.1.100", "00-20-4A-E0-57-60", 0, 0);
    add_unit(network_, "192.168.1.9", "00-20-4A-E0-57-61", 0, 0);
    json j = parsed(run_tool({"list", "--json"}).out);
    std::vector<std::string> ips;
    for (const json &u : j["units"]) ips.push_back(u["ip"]);
    EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.9", IP, "192.168.1.100", "192.168.2.9"}));
}

// A host with loopback only: the exchanges with a unit open the library
// without its network list and say so once; the searches keep the error
// and say why they need a network.
TEST(ToolLoopbackOnly, ExchangesOpenWithoutTheNetworkList) {
    // A namespace of loopback alone, with a simulated unit there, started
    // and waited for by its ready line.
    auto in_loopback_only = [](const std::string &tool_args) {
        std::string script =
            std::string("ip link set lo up; log=$(mktemp); ") + KARVEL_SIM_PATH +
            " --unit 127.0.0.1 --kinds 3 --quiet > $log & sim=$!; "
            "for i in $(seq 400); do grep -q '^ready:' $log && break; sleep 0.05; done; " KARVEL_TOOL_PATH " " +
            tool_args + "; status=$?; kill $sim; rm -f $log; exit $status";
        ChildProcess p("/usr/bin/unshare", {"-n", "sh", "-c", script});
        int status = p.finish();
        return ToolRun{status, p.out(), p.err()};
    };
    ToolRun r = in_loopback_only("input 127.0.0.1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "karvel: this host has no network but loopback (Dv_Open: -14 ERR_NONETWORKINTERFACEONINFO); the "
              "library was opened without the network list (Dv_OpenEx), which exchanges with a unit do not need\n");
    EXPECT_TRUE(has(r.out, "data 0x00  status 7\n")) << r.out;
    for (const char *args : {"find 00-20-4A-E0-57-57", "list", "set-ip 00-20-4A-E0-57-57 192.168.1.20 24"}) {
        r = in_loopback_only(args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_TRUE(has(r.err, "karvel: cannot open the library (Dv_Open): -14 ERR_NONETWORKINTERFACEONINFO: "))
            << r.err;
        EXPECT_TRUE(has(r.err, "This command searches the host's networks by broadcast, and this host has none but "
                               "loopback"))
            << r.err;
    }
}

// The bash completion made from the tool's own description: every
// subcommand, and a subcommand's options.
TEST(ToolCompletion, BashCompletesSubcommandsAndOptions) {
    ToolRun script = run_tool({"--completion", "bash"});
    ASSERT_EQ(script.status, 0);
    // The build's copy, which the package installs, is the same script.
    std::ifstream built(KARVEL_COMPLETION_PATH);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(built), {}), script.out);
    std::string file = testing::TempDir() + "karvel.bash";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(script.out.c_str(), f);
    fclose(f);
    auto complete = [&](const std::string &line) {
        ChildProcess bash("/bin/bash", {"-c", ". " + file + " && complete -p karvel && COMP_WORDS=(" + line +
                                                  ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _karvel && "
                                                  "printf '%s\n' \"${COMPREPLY[@]}\""});
        EXPECT_EQ(bash.finish(), 0) << bash.err();
        return bash.out();
    };
    EXPECT_EQ(complete("karvel se"), "complete -F _karvel karvel\nset-ip\n");
    EXPECT_EQ(complete("karvel w"), "complete -F _karvel karvel\nwalk\nwatch\n");
    EXPECT_EQ(complete("karvel watch 192.168.1.10 --i"), "complete -F _karvel karvel\n--interval\n");
    EXPECT_EQ(complete("karvel help l"), "complete -F _karvel karvel\nlist\n");
    EXPECT_EQ(complete("karvel --ve"), "complete -F _karvel karvel\n--version\n");
}

// One unit for every interval option, the same in walk and in watch.
TEST(ToolIntervals, MillisecondsOrSeconds) {
    const struct {
        const char *text;
        long ms; // -1: refused
    } cases[] = {{"500", 500}, {"500ms", 500}, {"2s", 2000}, {"0.5s", 500}, {"10", 10}, {"3600s", 3600000}, {"9", -1},
                 {"0.5", -1},  {"2h", -1},     {"ms", -1},   {"s", -1},     {"-5", -1}, {"3601s", -1}};
    for (const auto &c : cases) {
        long ms = 0;
        bool ok = tool::parse_interval_ms(c.text, 10, 3600000, &ms);
        EXPECT_EQ(ok ? ms : -1, c.ms) << c.text;
    }
}

} // namespace
