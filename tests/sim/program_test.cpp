// karvel-sim as a user runs it: the ready line first, a line per
// connection, commands on standard input, clear failures for bad options
// and unbindable addresses, and a clean stop on quit, end of input or a
// signal. Processes are waited for by their output and stopped by PID.
#include <gtest/gtest.h>

#include <signal.h>

#include "child_process.h"
#include "raw_client.h"
#include "sequences.h"
#include "testnet.h"
#include "unit.h"

namespace {

// karvel-sim with its standard input a pipe, for --stdin-control.
struct Sim : ChildProcess {
    // The pipe stays open until end_input() or the destructor, so a test that does neither never
    // shows the program an end of input.
    explicit Sim(std::vector<std::string> args) : ChildProcess(KARVEL_SIM_PATH, std::move(args), Stdin::pipe) {}
};

TEST(Program, HelpDocumentsEveryOption) {
    Sim sim({"--help"});
    EXPECT_EQ(sim.finish(), 0);
    // finish() has read both streams to their end and no line() call took anything out, so this is
    // the whole help text.
    std::string all = sim.out();
    for (const char *opt :
         {"--unit",      "--stdin-control", "--quiet",    "--mac",    "--netns",      "--mask",
          "--data-port", "--photocouplers", "--nibble",   "--inputs", "--outputs",    "--pin-port",
          "--name",      "--no-discovery",  "--no-setup", "--fault",  "--fault-next", "--discovery-fault",
          "--probe",     "--setup-fault",   "--version"})
        EXPECT_NE(all.find(opt), std::string::npos) << opt;
}

TEST(Program, BadOptionsExitWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{}, "no unit given"},
        {{"--unit"}, "--unit needs a value"},
        {{"--unit", "300.1.1.1"}, "--unit: bad IP address"},
        {{"--mac", "00-20-4A-E0-57-57"}, "--mac before any --unit"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--unit", "127.0.0.1", "--bogus"}, "unknown option --bogus"},
        {{"--unit", "127.0.0.1", "--mac"}, "--mac needs a value"},
        {{"--unit", "127.0.0.1", "--photocouplers", "2"}, "bad value \"2\" for --photocouplers"},
        {{"--unit", "127.0.0.1", "--mac", "00-20-4a"}, "bad value"},
        {{"--unit", "127.0.0.1", "--fault", "stall"}, "--fault: bad pin-port fault"},
        {{"--unit", "127.0.0.1", "--inputs", "128"}, "bad value \"128\" for --inputs"},
        // The tool's number grammar: no sign, no space.
        {{"--unit", "127.0.0.1", "--inputs", "+5"}, "bad value \"+5\""},
        {{"--unit", "127.0.0.1", "--inputs", " 5"}, "bad value \" 5\""},
        {{"--unit", "127.0.0.1", "--fault", "stall=+5"}, "--fault: bad pin-port fault"},
    };
    for (const Case &c : cases) {
        Sim sim(c.args);
        EXPECT_EQ(sim.finish(), 2) << testing::PrintToString(c.args);
        // The text must follow the program's prefix at once, so each row's says starts where the
        // message itself starts.
        EXPECT_NE(sim.err().find("karvel-sim: " + c.says), std::string::npos) << sim.err();
    }
    // A well-formed address gets past the option check and fails only at the bind, which has exit
    // status 1 instead of 2.
    Sim unbindable({"--unit", "10.9.9.9"});
    EXPECT_EQ(unbindable.finish(), 1);
    EXPECT_NE(unbindable.err().find("10.9.9.9"), std::string::npos);
}

TEST(Program, SaysItsVersion) {
    Sim sim({"--version"});
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(sim.out(), "karvel-sim " KARVEL_VERSION "\n");
}

TEST(Program, ControlOnStandardInput) {
    Sim sim(
        {"--stdin-control", "--unit", "127.0.0.1", "--photocouplers", "3", "--unit", "127.0.0.2", "--pin-port", "0"});
    std::string ready = sim.line();
    // rfind(text, 0) can match only at position 0, which makes it a test for a prefix.
    EXPECT_EQ(ready.rfind("ready: 127.0.0.1 00-20-4A-E0-57-57 pin port 30704; 127.0.0.2", 0), 0u) << ready;
    ASSERT_TRUE(sim.send("inputs 010\n")); // decimal, not octal
    EXPECT_NE(sim.line().find("inputs 0x0A"), std::string::npos);
    ASSERT_TRUE(sim.send("inputs 0x05\n"));
    EXPECT_NE(sim.line().find("inputs 0x05"), std::string::npos);
    for (const char *bad : {"outputs 200\n", "outputs +5\n"}) {
        ASSERT_TRUE(sim.send(bad));
        EXPECT_EQ(sim.line().rfind("error: ", 0), 0u) << bad;
    }
    ASSERT_TRUE(sim.send("127.0.0.2 nibble 8\n"));
    // Inputs are still 0x00 here because the commands above, sent without an address, left the
    // second unit alone. Nibble 8 pairs with code 31 as in scan_status().
    EXPECT_NE(sim.line().find("127.0.0.2 00-20-4A-E0-57-57: inputs 0x00, outputs 0x00, status nibble 8 (code 31)"),
              std::string::npos);
    // Only the first entry names std::pair; it fixes the element type that the braced entries
    // convert to.
    for (const auto &[command, answer] : {std::pair{"fault stall=40 next\n", "ok"},
                                          {"* discovery-fault silent\n", "ok"},
                                          {"discovery-fault none\n", "ok"},
                                          {"setup-fault close-after=x\n", "error: "},
                                          {"10.1.1.1 show\n", "error: no unit at 10.1.1.1"}}) {
        ASSERT_TRUE(sim.send(command));
        EXPECT_EQ(sim.line().rfind(answer, 0), 0u) << command;
    }
    // Without this the stall armed above would meet the connection made below.
    ASSERT_TRUE(sim.send("fault none\n")); // the next-connection fault goes too
    EXPECT_EQ(sim.line(), "ok");
    // "kinds", the command's first name, is still taken.
    for (const auto &[command, code] : {std::pair{"photocouplers 7\n", "(code 127)"}, {"kinds 1\n", "(code 1)"}}) {
        ASSERT_TRUE(sim.send(std::string("127.0.0.2 ") + command));
        EXPECT_NE(sim.line().find(code), std::string::npos) << command;
    }

    RawClient c("127.0.0.1", karvel_sim::PIN_PORT);
    // The scan is 3 + 17 = 20 records and each brings 5 bytes back, hence the 100 to wait for.
    ASSERT_TRUE(c.send_bytes(scan_sequence(0x60, true)));
    std::vector<uint8_t> replies = c.read_until(100);
    c.finish();
    EXPECT_EQ(scan_data(replies), 0x05);
    std::string l = sim.line_with("pin connection");
    EXPECT_NE(l.find("20 records, 100 bytes back, outputs latched 0x60, inputs reported 0x05, status nibble 12"),
              std::string::npos)
        << l;
    sim.end_input();
    EXPECT_NE(sim.line_with("stopping").find("end of input"), std::string::npos);
    EXPECT_EQ(sim.finish(), 3); // the malformed command shows in the exit status
}

TEST(Program, StopsOnASignalAndIgnoresTheEndOfInput) {
    Sim sim({"--unit", "127.0.0.1"});
    // If the spawn failed, line() returns "" and the test ends here. It must not reach kill() with
    // a pid of -1, which would signal every process the user may signal.
    ASSERT_EQ(sim.line().rfind("ready:", 0), 0u);
    sim.end_input(); // the program runs on
    RawClient c("127.0.0.1", karvel_sim::PIN_PORT);
    EXPECT_TRUE(c.ok());
    c.finish();
    EXPECT_FALSE(sim.line_with("pin connection").empty());
    kill(sim.pid(), SIGTERM);
    EXPECT_NE(sim.line_with("stopping").find("SIGTERM"), std::string::npos);
    // Status 0 means the program caught the signal; dying of it would show as 128 + 15 = 143.
    EXPECT_EQ(sim.finish(), 0);
}

TEST(Program, UnitInATestNetwork) {
    // Declared before sim and so destroyed after it: the process is gone before its network is
    // taken down.
    karvel_sim::TestNet net;
    int n = net.add_network("192.168.1.1/24");
    std::string ns = net.add_unit(n, "192.168.1.10", "00:20:4A:E0:57:57");
    ASSERT_FALSE(ns.empty()) << net.last_error();
    Sim sim({"--unit", "192.168.1.10", "--netns", ns, "--fault-next", "segments=40/45", "--stdin-control"});
    ASSERT_NE(sim.line().find("netns " + ns), std::string::npos);
    RawClient c("192.168.1.10", karvel_sim::PIN_PORT);
    ASSERT_TRUE(c.send_bytes(output_sequence(0x55, true)));
    // The 17 records bring 85 bytes back, which the fault cuts into 40 and 45. read_once() does a
    // single receive and so shows the cut that read_until() would hide.
    EXPECT_EQ(c.read_once(3000).size(), 40u);
    EXPECT_EQ(c.read_once(3000).size(), 45u);
    c.finish();
    EXPECT_NE(sim.line_with("pin connection from 192.168.1.1:").find("outputs latched 0x55"), std::string::npos);
    ASSERT_TRUE(sim.send("quit\n"));
    EXPECT_EQ(sim.finish(), 0);
}

} // namespace
