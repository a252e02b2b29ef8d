// Dv_Set_IPAddress in the test network, against a simulated unit that
// starts at 192.168.1.50 and is given a new address.
#include <stdio.h>
#include <sys/wait.h>

#include "arp_stand_in.h"
#include "core/udp.h"
#include "platform/platform.h"
#include "sim_fixture.h"

using karvel_sim::Probe;
using karvel_sim::SetupFault;
using karvel_sim::SetupOutcome;

namespace {

const char *const MAC = "00-20-4A-E0-57-57";
const char *const OLD_IP = "192.168.1.50";

// The records after the first, as the unit receives them.
const std::vector<std::string> LATER_RECORDS = {
    ":20002010" + std::string(64, '0') + "FF\\",
    ":20004010" + std::string(64, '0') + "FF\\",
    ":18006010" + std::string(48, '0') + "FF\\",
    ":00000001FF\\",
};

// The client's neighbour entry for ip, as `ip neigh` shows it, once it is
// permanent (waits at most 5 s for arp, which runs detached).
std::string permanent_neighbour(const std::string &ip) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::string shown;
        if (FILE *out = popen(("ip neigh show " + ip).c_str(), "r")) {
            char chunk[256];
            while (fgets(chunk, sizeof chunk, out)) shown += chunk;
            pclose(out);
        }
        if (shown.find("PERMANENT") != std::string::npos || std::chrono::steady_clock::now() > deadline) return shown;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

const unsigned char MAC_BYTES[6] = {0x00, 0x20, 0x4A, 0xE0, 0x57, 0x57};

// The start is not waited for (the stand-in holds until the test has seen
// the call return), and the program's parent lives while it runs: pkexec
// refuses a caller whose parent has gone.
TEST(ArpStart, DetachedUnderALiveParent) {
    ArpStandIn arp("i=0; until [ -e \"$GO\" ] || [ $i = 300 ]; do sleep 0.01; i=$((i + 1)); done\n"
                   "[ -e \"$GO\" ] || set -- \"$@\" waited-for\n"
                   "kill -0 $PPID 2>/dev/null && [ $PPID != 1 ] && set -- \"$@\" parent-alive\n");
    ASSERT_TRUE(arp.ready());
    EXPECT_EQ(Plat_Add_Static_Arp(Plat_Inet_Addr("192.168.1.20"), MAC_BYTES), 0);
    std::ofstream(arp.go_path()).put('\n');
    EXPECT_EQ(arp.calls(1), (std::vector<std::string>{"[-s][192.168.1.20][00:20:4A:E0:57:57][parent-alive]"}));
}

// The system's arp runs, by its full path and with a clean environment;
// the arp and pkexec that stand first on the caller's PATH never run.
TEST(ArpStart, SystemArpRunsWithACleanEnvironment) {
    setenv("KARVEL_CALLER_MARK", "1", 1);
    ArpStandIn arp;
    ASSERT_TRUE(arp.ready());
    EXPECT_EQ(Plat_Add_Static_Arp(Plat_Inet_Addr("192.168.1.20"), MAC_BYTES), 0);
    EXPECT_EQ(arp.calls(1), (std::vector<std::string>{"[-s][192.168.1.20][00:20:4A:E0:57:57]"}));
    EXPECT_EQ(arp.environment(), (std::set<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/sbin:/usr/bin:/bin"}));
}

// Unprivileged, the system's pkexec is started by its full path and is
// handed arp's full path.
TEST(ArpStart, UnprivilegedCallerGoesThroughTheSystemPkexec) {
    ArpStandIn arp("", ArpStandIn::Arp::stand_in, true);
    ASSERT_TRUE(arp.ready());
    // The child reports through a pipe: under memcheck its exit status
    // is memcheck's verdict on the copy of this program.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char outcome = 'u'; // nobody
        if (setgid(65534) == 0 && setuid(65534) == 0)
            outcome = Plat_Add_Static_Arp(Plat_Inet_Addr("192.168.1.20"), MAC_BYTES) == 0 ? 's' : 'f';
        (void)!write(report[1], &outcome, 1);
        _exit(0);
    }
    close(report[1]);
    char outcome = 0;
    EXPECT_EQ(read(report[0], &outcome, 1), 1);
    close(report[0]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(outcome, 's');
    EXPECT_EQ(arp.calls(2), (std::vector<std::string>{"[pkexec][/usr/sbin/arp][-s][192.168.1.20][00:20:4A:E0:57:57]",
                                                      "[-s][192.168.1.20][00:20:4A:E0:57:57]"}));
}

// No arp in any system folder: nothing is started, the planted one either.
TEST(ArpStart, NoSystemArpStartsNothing) {
    ArpStandIn arp("", ArpStandIn::Arp::absent);
    ASSERT_TRUE(arp.ready());
    EXPECT_EQ(Plat_Add_Static_Arp(Plat_Inet_Addr("192.168.1.20"), MAC_BYTES), PLAT_ARP_MISSING);
    EXPECT_EQ(arp.calls(0), std::vector<std::string>{});
}

class Assignment : public SimNetTest {
protected:
    void SetUp() override {
        SimNetTest::SetUp();
        network_ = network("192.168.1.1/24");
        unit_ = &unit(network_, OLD_IP, MAC);
        // The port setting outlives Dv_Close: each case starts from the
        // value at load, also when the cases share one process.
        ASSERT_EQ(Dv_Set_PortNo(10001), 0);
    }
    void open() { ASSERT_EQ(Dv_Open(), 0); }

    // Shows that nothing was started: the one call that the stand-in sees
    // is a later start of our own.
    void expect_no_arp_started(const ArpStandIn &arp) {
        ASSERT_EQ(Plat_Add_Static_Arp(Plat_Inet_Addr("10.9.9.9"), MAC_BYTES), 0);
        EXPECT_EQ(arp.calls(1), (std::vector<std::string>{"[-s][10.9.9.9][00:20:4A:E0:57:57]"}));
    }

    // The whole dialogue the unit saw, and the settings it took.
    void expect_applied(const std::string &ip, int mask_bits, int port, const std::string &record_1) {
        ASSERT_TRUE(unit_->wait_setup_dialogues(1));
        SetupOutcome outcome = unit_->last_setup_outcome();
        EXPECT_EQ(outcome.result, SetupOutcome::applied) << outcome.reason;
        std::vector<std::string> lines = {"M", "S0", record_1};
        lines.insert(lines.end(), LATER_RECORDS.begin(), LATER_RECORDS.end());
        lines.push_back("RS");
        EXPECT_EQ(outcome.lines, lines);
        karvel_sim::UnitState state = unit_->state();
        EXPECT_EQ(state.ip, ip);
        EXPECT_EQ(state.mask_bits, mask_bits);
        EXPECT_EQ(state.data_port, port);
    }

    int network_ = -1;
    karvel_sim::Unit *unit_ = nullptr;
};

// The settings of record 1: address, mask bits and the port setting.
struct RecordCase {
    const char *name;
    const char *ip;
    int mask_bits;
    int port_setting;
    int unit_port;
    const char *record_1;
    friend void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }
};

class AssignmentRecords : public Assignment, public testing::WithParamInterface<RecordCase> {};

TEST_P(AssignmentRecords, UnitTakesTheSettingsOfTheRecords) {
    const RecordCase &c = GetParam();
    ArpStandIn arp;
    ASSERT_TRUE(arp.ready());
    open();
    ASSERT_EQ(Dv_Set_PortNo(c.port_setting), 0);
    ASSERT_EQ(Dv_Set_IPAddress(MAC, c.ip, c.mask_bits), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    expect_applied(c.ip, c.mask_bits, c.unit_port, c.record_1);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AssignmentRecords,
    testing::Values(RecordCase{"Mask24", "192.168.1.10", 24, 10001, 10001,
                               ":20000010C0A8010A0000180000000000000000004C0100001127000000000000C0000000FF\\"},
                    RecordCase{"Mask0", "192.168.1.77", 0, 30704, 30704,
                               ":20000010C0A8014D0000000000000000000000004C010000F077000000000000C0000000FF\\"},
                    RecordCase{"Mask32", "192.168.1.77", 32, 1, 1,
                               ":20000010C0A8014D0000200000000000000000004C0100000100000000000000C0000000FF\\"}),
    [](const testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

// A port the unit cannot hold is refused, and the kept one is written.
TEST_F(Assignment, RefusedPortLeavesTheKeptOneToBeWritten) {
    ArpStandIn arp;
    ASSERT_TRUE(arp.ready());
    open();
    ASSERT_EQ(Dv_Set_PortNo(10001), 0);
    EXPECT_EQ(Dv_Set_PortNo(65536 + 10001), ERR_ILLEGAL_INPUT_PARAMETER);
    ASSERT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), 0);
    expect_applied("192.168.1.10", 24, 10001,
                   ":20000010C0A8010A0000180000000000000000004C0100001127000000000000C0000000FF\\");
}

TEST_F(Assignment, UnitIsDrivenAtItsNewAddress) {
    unit_->set_probe(Probe::accept);
    open();
    ASSERT_EQ(Dv_Set_PortNo(10002), 0);
    ASSERT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    ASSERT_TRUE(unit_->wait_setup_dialogues(1));
    karvel_sim::UnitState state = unit_->state();
    EXPECT_EQ(state.ip, "192.168.1.10");
    EXPECT_EQ(state.mask_bits, 24);
    EXPECT_EQ(state.data_port, 10002);
    EXPECT_EQ(unit_->probe_count(), 1);
    // The real arp made the static entry that sends the new address to
    // the unit's hardware address.
    EXPECT_NE(permanent_neighbour("192.168.1.10").find("lladdr 00:20:4a:e0:57:57 PERMANENT"), std::string::npos);
    int data = -1, status = -1;
    ASSERT_EQ(Dv_InOut("192.168.1.10", 0x55, &data, &status), 0);
    ASSERT_TRUE(unit_->wait_pin_connections(1));
    EXPECT_EQ(unit_->outputs(), 0x55);
}

// arp is started before the probe: with the library's UDP socket open the
// probe fails at once, and arp has been started all the same.
class AssignmentArp : public Assignment, public testing::WithParamInterface<const char *> {
protected:
    int assign_with_probe_failing(const char *mac_text) {
        EXPECT_EQ(Udp_Send("127.0.0.1", 9, "x", 1), 0);
        int result = Dv_Set_IPAddress(mac_text, "192.168.1.20", 24);
        Udp_Release();
        return result;
    }
};

TEST_P(AssignmentArp, StandInGetsTheArgumentsBeforeTheProbe) {
    ArpStandIn arp;
    ASSERT_TRUE(arp.ready());
    open();
    EXPECT_EQ(assign_with_probe_failing(GetParam()), ERR_ILLEGALSTATE_ONCONNECTION);
    // Split at blanks; Linux's arp takes the hardware address with ':' only.
    EXPECT_EQ(arp.calls(1), (std::vector<std::string>{"[-s][192.168.1.20][00:20:4A:E0:57:57]"}));
    EXPECT_EQ(unit_->setup_dialogue_count(), 0);
}

TEST_P(AssignmentArp, RealArpMakesTheStaticEntryBeforeTheProbe) {
    open();
    EXPECT_EQ(assign_with_probe_failing(GetParam()), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_NE(permanent_neighbour("192.168.1.20").find("lladdr 00:20:4a:e0:57:57 PERMANENT"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(MacForms, AssignmentArp, testing::Values("00-20-4A-E0-57-57", "00:20:4A:E0:57:57"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param[2] == '-' ? "Dashes" : "Colons");
                         });

// Rejected before anything is started or sent.
struct RejectCase {
    const char *name;
    const char *mac;
    const char *ip;
    int mask_bits;
    bool opened;
    int result;
    friend void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.name; }
};

class AssignmentRejects : public Assignment, public testing::WithParamInterface<RejectCase> {};

TEST_P(AssignmentRejects, StartsAndSendsNothing) {
    const RejectCase &c = GetParam();
    ArpStandIn arp;
    ASSERT_TRUE(arp.ready());
    unit_->set_probe(Probe::accept);
    if (c.opened) open();
    EXPECT_EQ(Dv_Set_IPAddress(c.mac, c.ip, c.mask_bits), c.result);
    expect_no_arp_started(arp);
    EXPECT_EQ(unit_->probe_count(), 0);
    EXPECT_EQ(unit_->setup_dialogue_count(), 0);
    EXPECT_EQ(unit_->state().ip, OLD_IP);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssignmentRejects,
    testing::Values(
        RejectCase{"NotOpened", MAC, "192.168.1.10", 24, false, ERR_ILLEGALSTATE_ONCONNECTION},
        RejectCase{"NotOpenedAndAllBad", "00-20-4a-e0-57-57", "192.168.1.x", 33, false, ERR_ILLEGALSTATE_ONCONNECTION},
        RejectCase{"NotOpenedAndAbsent", nullptr, nullptr, -1, false, ERR_ILLEGALSTATE_ONCONNECTION},
        RejectCase{"MaskMinus1", MAC, "192.168.1.10", -1, true, ERR_ILLEGAL_INPUT_PARAMETER},
        RejectCase{"Mask33", MAC, "192.168.1.10", 33, true, ERR_ILLEGAL_INPUT_PARAMETER},
        RejectCase{"LowercaseMac", "00-20-4a-e0-57-57", "192.168.1.10", 24, true, ERR_ILLEGAL_INPUT_PARAMETER},
        RejectCase{"AbsentIp", MAC, nullptr, 24, true, ERR_ILLEGAL_INPUT_PARAMETER},
        RejectCase{"AllOnes", MAC, "255.255.255.255", 24, true, ERR_ILLEGAL_INPUT_PARAMETER},
        RejectCase{"OutsideEveryNetwork", MAC, "10.0.0.20", 24, true, ERR_INPUTED_IP_MAY_UNREACHABLE},
        RejectCase{"OtherNetwork", MAC, "192.168.2.10", 24, true, ERR_INPUTED_IP_MAY_UNREACHABLE}),
    [](const testing::TestParamInfo<RejectCase> &info) { return std::string(info.param.name); });

// A host without arp could not reach the unit at its new address: the
// assignment says so before anything is sent.
TEST_F(Assignment, NoArpOnTheHostSendsNothing) {
    unit_->set_probe(Probe::accept);
    ArpStandIn arp("", ArpStandIn::Arp::absent);
    ASSERT_TRUE(arp.ready());
    open();
    EXPECT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), ERR_ILLEGALSTATE_ONIPSETGET);
    EXPECT_EQ(unit_->probe_count(), 0);
    EXPECT_EQ(unit_->setup_dialogue_count(), 0);
    EXPECT_EQ(arp.calls(0), std::vector<std::string>{});
}

TEST_F(Assignment, ProbeThatTimesOutDoesNotStopIt) {
    unit_->set_probe(Probe::silent);
    ArpStandIn arp;
    ASSERT_TRUE(arp.ready());
    open();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), 0);
    EXPECT_GE(elapsed_ms(start), 5000);
    expect_applied("192.168.1.10", 24, 10001,
                   ":20000010C0A8010A0000180000000000000000004C0100001127000000000000C0000000FF\\");
}

// The unit drops the connection after so many lines of the dialogue
// ("M" and "S0" count one each, then each record) and keeps its settings.
class AssignmentDropped : public Assignment, public testing::WithParamInterface<int> {};

TEST_P(AssignmentDropped, WhileWritingTheConfigurationGivesMinus400) {
    SetupFault fault;
    fault.close_after_lines = GetParam();
    unit_->set_setup_fault(fault);
    ArpStandIn arp;
    ASSERT_TRUE(arp.ready());
    open();
    EXPECT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.20", 24), ERR_ILLEGALSTATE_ONRELSEASE);
    EXPECT_EQ(SessionState, STATE_READY);
    ASSERT_TRUE(unit_->wait_setup_dialogues(1));
    EXPECT_NE(unit_->last_setup_outcome().result, SetupOutcome::applied);
    EXPECT_EQ(unit_->state().ip, OLD_IP);
}

INSTANTIATE_TEST_SUITE_P(Lines, AssignmentDropped, testing::Values(2, 4, 6),
                         [](const testing::TestParamInfo<int> &info) {
                             return info.param == 2 ? std::string("AfterS0")
                                                    : "AfterRecord" + std::to_string(info.param - 2);
                         });

} // namespace
