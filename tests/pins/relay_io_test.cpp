// The four pin-control calls end to end against a simulated unit at
// 192.168.1.10 in the test network.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core/state.h"
#include "core/tcp.h"
#include "fd_count.h"
#include "karvel.h"
#include "pins/transaction.h"
#include "testnet.h"
#include "unit.h"

using karvel_sim::PinFault;
using karvel_sim::Scope;

namespace {

const char *const UNIT_IP = "192.168.1.10";

// Each test runs against its own network, one unit and a library that SetUp has opened. TearDown
// then holds every test to two rules: the session is back at STATE_READY, and once Dv_Close and
// the unit are done the process has as many descriptors as before. net is constructed before SetUp
// takes its count and destroyed after TearDown compares, so what it holds from construction is in
// both numbers.
class RelayIoTest : public testing::Test {
protected:
    karvel_sim::TestNet net;
    std::unique_ptr<karvel_sim::Unit> unit;
    int network = -1;
    int descriptors = 0;

    void SetUp() override {
        // Must come before the network, the unit and the library are started, or their descriptors
        // would be part of the baseline.
        descriptors = open_descriptor_count();
        network = net.add_network("192.168.1.1/24");
        ASSERT_GE(network, 0) << net.last_error();
        karvel_sim::UnitConfig config;
        config.ip = UNIT_IP;
        std::string error;
        unit = karvel_sim::start_unit(net, network, config, &error);
        // A fatal failure in SetUp skips the test body but not TearDown, which therefore has to
        // cope with a null unit.
        ASSERT_TRUE(unit) << error;
        ASSERT_EQ(Dv_Open(), 0);
    }
    void TearDown() override {
        // Read before Dv_Close, which changes the state. Calls that failed must also have brought
        // the session back to ready.
        EXPECT_EQ(SessionState, STATE_READY);
        Dv_Close();
        unit.reset(); // the simulator's own sockets live in this process too
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
};

// Works on its own copy of head: appends pair the given number of times, then tail. With an empty
// head, {3, 0} seven times and {3, 1, 0} the result has 17 states.
std::vector<int> repeat(std::vector<int> head, std::vector<int> pair, int times, std::vector<int> tail) {
    for (int i = 0; i < times; i++) head.insert(head.end(), pair.begin(), pair.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// One call and what the unit should see of it. The common signature of call lets the three library
// calls share one table.
struct WireCase {
    const char *name;
    int (*call)(int value);
    int value;
    std::vector<int> states;
    int outputs_after; // the unit starts with outputs 0x0F
};

// Found by googletest through argument-dependent lookup, so a failure prints the case's name and
// not the bytes of the struct.
std::ostream &operator<<(std::ostream &out, const WireCase &c) { return out << c.name; }

int output(int value) { return Dv_Output(UNIT_IP, value); }
int input(int) {
    int data, status;
    return Dv_Input(UNIT_IP, &data, &status);
}
int in_out(int value) {
    int data, status;
    return Dv_InOut(UNIT_IP, value, &data, &status);
}

// One pair for each of the seven bits, 3, 0 for a set bit and 2, 0 for a clear one, then 3, 1, 0
// to latch: 14 + 3 = 17 records.
const std::vector<int> OUT_55 = {3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0};

class RelayIoWireTest : public RelayIoTest, public testing::WithParamInterface<WireCase> {};

TEST_P(RelayIoWireTest, RecordsOnTheWireAndLatchedOutputs) {
    const WireCase &c = GetParam();
    // A starting value that no writing case ends with, so a call that should write and does not is
    // noticed, and so is a read that moves the relays.
    unit->set_outputs(0x0F);
    ASSERT_EQ(c.call(c.value), 0);
    ASSERT_TRUE(unit->wait_pin_connections(1));
    karvel_sim::PinConnection connection = unit->last_pin_connection();
    EXPECT_EQ(connection.states(), c.states);
    // Nine bytes to a record, 153 for 17 records and 180 for 20; bytes beyond the last whole
    // record would show here.
    EXPECT_EQ(connection.received.size(), c.states.size() * 9);
    EXPECT_EQ(unit->outputs(), c.outputs_after);
}

// 0xD5 is 0x55 with bit 7 set, and that bit goes nowhere, so both send the same records; -1 has
// all seven bits set and gives 0x7F. A scan has 20 records because 2, 1, 0 comes first. The plain
// read closes with 2, 1, 0 and leaves 0x0F latched, while in_out closes with 3, 1, 0 and latches
// 0x55.
INSTANTIATE_TEST_SUITE_P(
    Calls, RelayIoWireTest,
    testing::Values(WireCase{"output_55", output, 0x55, OUT_55, 0x55},
                    WireCase{"output_D5", output, 0xD5, OUT_55, 0x55},
                    WireCase{"output_minus_1", output, -1, repeat({}, {3, 0}, 7, {3, 1, 0}), 0x7F},
                    WireCase{"input", input, 0, repeat({2, 1, 0}, {2, 0}, 7, {2, 1, 0}), 0x0F},
                    WireCase{
                        "in_out_55", in_out, 0x55, {2, 1, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0}, 0x55}),
    [](const testing::TestParamInfo<WireCase> &info) { return std::string(info.param.name); });

// The status has one bit set for each photocoupler channel, counted from bit 0: three channels
// give 1 + 2 + 4 = 7.
TEST_F(RelayIoTest, StatusCodeForEachBoard) {
    const struct {
        int photocouplers;
        int status;
    } boards[] = {{0, 0}, {1, 1}, {3, 7}, {5, 31}, {7, 127}};
    for (const auto &b : boards) {
        ASSERT_TRUE(unit->set_photocouplers(b.photocouplers));
        int data = -1, status = -1;
        ASSERT_EQ(Dv_Input(UNIT_IP, &data, &status), 0);
        EXPECT_EQ(status, b.status) << b.photocouplers << " photocoupler channels";
    }
    // Nibbles that belong to none of the boards above read as 127, the same status as seven
    // photocouplers.
    for (int nibble : {1, 9, 13}) {
        ASSERT_TRUE(unit->set_status_nibble(nibble));
        int data = -1, status = -1;
        ASSERT_EQ(Dv_Input(UNIT_IP, &data, &status), 0);
        EXPECT_EQ(status, 127) << "nibble " << nibble;
    }
}

TEST_F(RelayIoTest, DataFollowsInputsOnPhotocouplersAndRelaysElsewhere) {
    ASSERT_TRUE(unit->set_photocouplers(3)); // channels 1 to 3 are inputs
    // Inputs 0x05 fill bits 0 to 2 and relays 0x28 the bits above, so the read gives 0x05 + 0x28 =
    // 0x2D. After 0x50 is latched it gives 0x05 + 0x50 = 0x55.
    unit->set_inputs(0x05);
    unit->set_outputs(0x28);
    int data = -1, status = -1;
    ASSERT_EQ(Dv_Input(UNIT_IP, &data, &status), 0);
    EXPECT_EQ(data, 0x2D);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(unit->outputs(), 0x28); // reading never moves the relays
    ASSERT_EQ(Dv_InOut(UNIT_IP, 0x50, &data, &status), 0);
    EXPECT_EQ(unit->outputs(), 0x50);
    // The scan reads back before the new value latches.
    EXPECT_EQ(data, 0x2D);
    ASSERT_EQ(Dv_Input(UNIT_IP, &data, &status), 0);
    EXPECT_EQ(data, 0x55);
}

TEST_F(RelayIoTest, InputWithBitsFiveAndStatusZero) {
    ASSERT_TRUE(unit->set_photocouplers(0));
    unit->set_outputs(0x05);
    int data = -1, status = -1;
    ASSERT_EQ(Dv_Input(UNIT_IP, &data, &status), 0);
    EXPECT_EQ(data, 5);
    EXPECT_EQ(status, 0);
}

TEST_F(RelayIoTest, RawRepliesInSegments) {
    // 40 + 45 bytes make the whole reply of 17 records at 5 bytes each, so the call has to go on
    // reading after the first segment.
    unit->set_pin_fault(PinFault::Segments({40, 45}), Scope::next);
    unsigned char buffer[85];
    short count = 0;
    ASSERT_EQ(Gpio_InOuts(UNIT_IP, 0x55, buffer, &count), 0);
    EXPECT_EQ(count, 85);
    ASSERT_TRUE(unit->wait_pin_connections(1));
    std::vector<uint8_t> sent = unit->last_pin_connection().sent;
    ASSERT_EQ(sent.size(), 85u);
    EXPECT_EQ(memcmp(buffer, sent.data(), 85), 0);
    EXPECT_EQ(unit->outputs(), 0x55);
}

TEST_F(RelayIoTest, SurplusBytesAreAnOverrunAndStayInTheBuffer) {
    // Set without Scope::next, so the fault also meets the second call below.
    unit->set_pin_fault(PinFault::Surplus(5));
    ASSERT_EQ(Dv_Output(UNIT_IP, 1), ERR_UNEXPECTEDEVENT_ONREAD);
    ASSERT_TRUE(unit->wait_pin_connections(1));
    std::vector<uint8_t> sent = unit->last_pin_connection().sent;
    // 85 bytes of reply and 5 surplus. The library's own buffer keeps all 90, but Gpio_InOuts
    // hands its caller no more than 85; the 0xCC behind them shows that it stopped there.
    ASSERT_EQ(sent.size(), 90u);
    EXPECT_EQ(memcmp(PinReplyBuffer, sent.data(), 90), 0);

    unsigned char buffer[100];
    memset(buffer, 0xCC, sizeof buffer);
    short count = 0;
    EXPECT_EQ(Gpio_InOuts(UNIT_IP, 1, buffer, &count), ERR_UNEXPECTEDEVENT_ONREAD);
    EXPECT_EQ(count, 85);
    EXPECT_EQ(buffer[85], 0xCC);
}

TEST_F(RelayIoTest, FloodFillsTheReplyBufferAndNoMore) {
    unit->set_pin_fault(PinFault::Surplus(4000));
    memset(PinCommandBuffer, 0, sizeof PinCommandBuffer);
    ASSERT_EQ(Dv_Output(UNIT_IP, 0x7F), ERR_UNEXPECTEDEVENT_ONREAD);
    ASSERT_TRUE(unit->wait_pin_connections(1));
    std::vector<uint8_t> sent = unit->last_pin_connection().sent;
    // Makes sure the unit sent enough to fill the buffer; a shorter stream would not test the
    // limit.
    ASSERT_GE(sent.size(), (size_t)PIN_REPLY_BUFFER_SIZE);
    // What arrived in the first read is a prefix of the stream.
    EXPECT_EQ(memcmp(PinReplyBuffer, sent.data(), 85), 0);
    // The address is still whole, so the flood did not run over it.
    EXPECT_STREQ(TargetAddress, UNIT_IP);
}

TEST_F(RelayIoTest, PartialRepliesAreHandedBackWithTheirCode) {
    // The same 40 bytes arrive in both cases; only the code tells a unit that went quiet from one
    // that closed the connection.
    const struct {
        PinFault fault;
        int code;
    } cases[] = {{PinFault::StallAfter(40), ERR_TIMEOUT_ONREAD},
                 {PinFault::CloseAfter(40), ERR_UNEXPECTEDEVENT_ONREAD}};
    for (const auto &c : cases) {
        unit->set_pin_fault(c.fault, Scope::next);
        unsigned char buffer[85];
        short count = 0;
        // Connections add up over the loop, so each round waits for one more than it started with.
        int before = unit->pin_connection_count();
        EXPECT_EQ(Gpio_InOuts(UNIT_IP, 0x55, buffer, &count), c.code);
        EXPECT_EQ(count, 40);
        ASSERT_TRUE(unit->wait_pin_connections(before + 1));
        EXPECT_EQ(memcmp(buffer, unit->last_pin_connection().sent.data(), 40), 0);
    }
}

TEST_F(RelayIoTest, InputFailureLeavesTheOutParametersAlone) {
    // 50 bytes are replies 0 to 9: the data replies are complete, those of the status (11 to 14)
    // are missing. Neither parameter may be set from half a scan. -7 is a value that no successful
    // read gives.
    unit->set_pin_fault(PinFault::CloseAfter(50));
    int data = -7, status = -7;
    EXPECT_EQ(Dv_Input(UNIT_IP, &data, &status), ERR_UNEXPECTEDEVENT_ONREAD);
    EXPECT_EQ(data, -7);
    EXPECT_EQ(status, -7);
}

TEST_F(RelayIoTest, SlowRepliesStillArrive) {
    // A late reply is waited for and is no timeout as long as it comes within the read's wait.
    unit->set_pin_fault(PinFault::Delay(300));
    int data = -1, status = -1;
    EXPECT_EQ(Dv_InOut(UNIT_IP, 0x11, &data, &status), 0);
    EXPECT_EQ(unit->outputs(), 0x11);
}

TEST_F(RelayIoTest, NoListenerFailsAtTheSendAndHandsBackNothing) {
    unit->set_pin_fault(PinFault::NoListener());
    unsigned char buffer[85];
    memset(buffer, 0xCC, sizeof buffer);
    short count = -1;
    EXPECT_EQ(Gpio_InOuts(UNIT_IP, 0x55, buffer, &count), ERR_SENDERR);
    // The count is set to 0 here, unlike for a rejected address, which leaves it as it was.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer[0], 0xCC);
}

// Where nothing answers, the connect times out: at an address whose
// packets go nowhere, and at one that no host claims, as a unit that is
// switched off (the host's address resolution gives up before the wait).
TEST_F(RelayIoTest, SilentOrAbsentAddressTimesOutAtTheConnect) {
    ASSERT_TRUE(net.add_silent_address(network, "192.168.1.99"));
    for (const char *ip : {"192.168.1.99", "192.168.1.98"}) {
        int data = -7, status = -7;
        EXPECT_EQ(Dv_Input(ip, &data, &status), ERR_TIMEOUT_ONCONNECTION) << ip;
        EXPECT_EQ(data, -7);
    }
    EXPECT_EQ(unit->pin_connection_count(), 0);
}

TEST_F(RelayIoTest, RejectedIpTextSendsNothing) {
    // Puts a good address into TargetAddress first, so the loop can check that rejected text does
    // not replace it.
    ASSERT_EQ(Dv_Output(UNIT_IP, 0), 0);
    ASSERT_TRUE(unit->wait_pin_connections(1));
    const char *bad[] = {"192.168.1.100.100", "", nullptr, "192.168.1.x"};
    for (const char *ip : bad) {
        int data = -7, status = -7;
        unsigned char buffer[85];
        short count = -7;
        EXPECT_EQ(Dv_Output(ip, 1), ERR_ILLEGAL_INPUT_PARAMETER);
        EXPECT_EQ(Dv_Input(ip, &data, &status), ERR_ILLEGAL_INPUT_PARAMETER);
        EXPECT_EQ(Dv_InOut(ip, 1, &data, &status), ERR_ILLEGAL_INPUT_PARAMETER);
        EXPECT_EQ(Gpio_InOuts(ip, 1, buffer, &count), ERR_ILLEGAL_INPUT_PARAMETER);
        EXPECT_EQ(data, -7);
        EXPECT_EQ(status, -7);
        EXPECT_EQ(count, -7);
        EXPECT_STREQ(TargetAddress, UNIT_IP);
    }
    // Still the one from the first call: none of the 16 rejected calls reached the unit.
    EXPECT_EQ(unit->pin_connection_count(), 1);
}

// Calls that overlap (two threads at once) can each lose the other's
// socket and event object. Dv_Close releases whatever was left behind, so
// the library starts clean again; TearDown sees no descriptor left open.
TEST_F(RelayIoTest, CloseReleasesWhatOverlappingCallsLeftBehind) {
    // Leaked until no event object is left: then every call fails.
    int result = 0;
    // The bound of 64 ends the loop if connects never fail; the check of result below then reports
    // it.
    for (int i = 0; i < 64 && result == 0; i++) {
        result = Tcp_Connect(UNIT_IP, PIN_CONTROL_PORT);
        // What a second thread's call does to the first one's connection.
        ActiveSocket = PLAT_SOCKET_BAD;
        ActiveEvent = PLAT_EVENT_BAD;
        // Tcp_Connect needs a ready session, so without this the next round would fail on the
        // state and not on the lack of event objects.
        SessionState = STATE_READY;
    }
    EXPECT_EQ(result, ERR_WSACREATEEVENT);
    EXPECT_EQ(Dv_Close(), 0);
    // Shows that event objects can be had again, and gives TearDown the ready session it expects.
    ASSERT_EQ(Dv_Open(), 0);
    int data = -1, status = -1;
    EXPECT_EQ(Dv_InOut(UNIT_IP, 0x55, &data, &status), 0);
    EXPECT_EQ(status, 0);
}

// Outside the fixture, so nothing has called Dv_Open and there is no network or unit. The state is
// checked before any connection is tried, and a refused call leaves the session closed.
TEST(RelayIoClosed, LibraryNotOpenedGivesTheConnectCode) {
    int data = -7, status = -7;
    EXPECT_EQ(Dv_Input(UNIT_IP, &data, &status), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(Dv_InOut(UNIT_IP, 1, &data, &status), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(Dv_Output(UNIT_IP, 1), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(data, -7);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(SessionState, STATE_CLOSED);
}

} // namespace
