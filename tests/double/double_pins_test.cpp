// Every transport failure reaches the pin-control exports unchanged, with
// the connection released, the outputs of Dv_Input and Dv_InOut untouched
// and the replies that did arrive handed back by Gpio_InOuts.
#include "double_fixture.h"

#include "pins/transaction.h"

using namespace plat_double;

namespace {

enum Export { OUTPUT, INPUT, INOUT, GPIO };

const char *export_name(Export e) {
    return e == OUTPUT ? "Output" : e == INPUT ? "Input" : e == INOUT ? "InOut" : "Gpio";
}

struct FailureCase {
    const char *name;
    const char *ip;
    void (*arrange)();
    int code;
    int arrived; // reply bytes that reached the library before the failure
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// The connect takes the first wait and the first enum; the receives the
// ones after.
const FailureCase FAILURES[] = {
    {"NotOpened", "192.168.1.10", [] { SessionState = STATE_CLOSED; }, ERR_ILLEGALSTATE_ONCONNECTION, 0},
    {"NoAddress", "FFF.FFF.FFF.FFF", [] {}, ERR_GETHOSTBYNAME, 0},
    {"NoSocket", "192.168.1.10", [] { script.stream_socket_fails = true; }, ERR_SOCKET, 0},
    {"NoEvent", "192.168.1.10", [] { script.event_create_fails = true; }, ERR_WSACREATEEVENT, 0},
    {"SelectFails", "192.168.1.10", [] { script.select_results = {-1}; }, ERR_EVENTSELECT, 0},
    {"ConnectFails", "192.168.1.10", [] { script.connect_results = {PLAT_CONNECT_FAILED}; }, ERR_CONNECT, 0},
    {"ConnectTimesOut", "192.168.1.10", [] { script.wait_results = {PLAT_WAIT_TIMEOUT}; }, ERR_TIMEOUT_ONCONNECTION, 0},
    {"ConnectEnumFails", "192.168.1.10",
     [] {
         script.enum_results = {{-1, 0}};
     },
     ERR_NETWORKEVENT_ONCONNECTION, 0},
    {"NoConnectEvent", "192.168.1.10",
     [] {
         script.enum_results = {{0, PLAT_FD_CLOSE}};
     },
     ERR_UNEXPECTEDEVENT_ONCONNECTION, 0},
    {"SendFails", "192.168.1.10", [] { script.send_results = {PLAT_IO_FAILED}; }, ERR_SENDERR, 0},
    {"SilentAfter40", "192.168.1.10",
     [] {
         script.stream = {{false, std::string(40, 'r')}};
         script.wait_results = {PLAT_WAIT_SIGNALLED, PLAT_WAIT_SIGNALLED, PLAT_WAIT_TIMEOUT};
     },
     ERR_TIMEOUT_ONREAD, 40},
    {"ReadEnumFails", "192.168.1.10",
     [] {
         script.enum_results = {{0, PLAT_FD_CONNECT}, {-1, 0}};
     },
     ERR_NETWORKEVENT_ONREAD, 0},
    {"RecvFailsAfter40", "192.168.1.10",
     [] {
         script.stream = {{false, std::string(40, 'r')}, {true, ""}};
     },
     ERR_RECVFAIL, 40},
    {"PeerClosed", "192.168.1.10",
     [] {
         script.enum_results = {{0, PLAT_FD_CONNECT}, {0, PLAT_FD_CLOSE}};
     },
     ERR_UNEXPECTEDEVENT_ONREAD, 0},
};

class PinFailure : public DoubledTest, public testing::WithParamInterface<std::tuple<Export, FailureCase>> {};

TEST_P(PinFailure, PassesTheCodeUpAndReleases) {
    Export e = std::get<0>(GetParam());
    const FailureCase &c = std::get<1>(GetParam());
    ready();
    c.arrange();
    int data = 12345, status = 54321;
    unsigned char bytes[112];
    memset(bytes, 'b', sizeof bytes);
    short count = 321;
    int result = e == OUTPUT  ? Dv_Output(c.ip, 0x55)
                 : e == INPUT ? Dv_Input(c.ip, &data, &status)
                 : e == INOUT ? Dv_InOut(c.ip, 0x55, &data, &status)
                              : Gpio_InOuts(c.ip, 0x55, bytes, &count);
    EXPECT_EQ(result, c.code);
    EXPECT_TRUE(open_sockets().empty());
    EXPECT_TRUE(open_events().empty());
    EXPECT_EQ(SessionState, c.code == ERR_ILLEGALSTATE_ONCONNECTION ? STATE_CLOSED : STATE_READY);
    EXPECT_EQ(data, 12345);
    EXPECT_EQ(status, 54321);
    if (c.code >= ERR_UNEXPECTEDEVENT_ONCONNECTION) {
        EXPECT_TRUE(record.sent.empty()) << "sent without a connection";
    }
    if (e == GPIO && c.code <= ERR_TIMEOUT_ONREAD) {
        EXPECT_EQ(count, c.arrived);
        EXPECT_EQ(std::string((char *)bytes, (size_t)c.arrived), std::string((size_t)c.arrived, 'r'));
        EXPECT_EQ(bytes[c.arrived], 'b');
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, PinFailure,
                         testing::Combine(testing::Values(OUTPUT, INPUT, INOUT, GPIO), testing::ValuesIn(FAILURES)),
                         [](const testing::TestParamInfo<std::tuple<Export, FailureCase>> &info) {
                             return std::string(export_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

class PinReceive : public DoubledTest {};

// Reads of 0 bytes are taken and the loop goes on; each read is offered
// only the room left in the reply buffer.
TEST_F(PinReceive, EmptyReadsAreTakenAndNoReadPassesTheBuffer) {
    ready();
    script.stream = {{false, std::string(40, 'r')}, {false, ""}, {false, std::string(45, 's')}};
    unsigned char bytes[112];
    short count = 0;
    EXPECT_EQ(Gpio_InOuts("192.168.1.10", 0x55, bytes, &count), 0);
    EXPECT_EQ(count, 85);
    EXPECT_EQ(record.recv_lengths, (std::vector<int>{112, 72, 72}));
    EXPECT_EQ(std::string((char *)bytes + 40, 45), std::string(45, 's'));
    expect_closed(CLOSES_BOTH);
}

// More bytes than expected: -304, and Gpio_InOuts hands back the first
// 85 with the count 85; the surplus stays in the reply buffer.
TEST_F(PinReceive, OverrunKeepsTheExpectedCount) {
    ready();
    script.stream = {{false, std::string(90, 'r') + std::string(30, 's')}};
    unsigned char bytes[112];
    memset(bytes, 'b', sizeof bytes);
    short count = 0;
    EXPECT_EQ(Gpio_InOuts("192.168.1.10", 0x55, bytes, &count), ERR_UNEXPECTEDEVENT_ONREAD);
    EXPECT_EQ(count, 85);
    EXPECT_EQ(bytes[85], 'b');
    EXPECT_EQ(std::string((char *)PinReplyBuffer, 112), std::string(90, 'r') + std::string(22, 's'));
    EXPECT_EQ(record.recv_lengths, std::vector<int>{112});
    expect_closed(CLOSES_BOTH);
    EXPECT_EQ(SessionState, STATE_READY);
}

// Each call connects to its own address, also a shorter one after a
// longer: the address kept between calls ends with its terminator.
class PinAddress : public DoubledTest {};

TEST_F(PinAddress, AShorterAddressAfterALongerOne) {
    ready();
    for (const char *ip : {"192.168.100.100", "10.0.0.1"}) {
        script.stream = {{false, std::string(85, 'r')}};
        EXPECT_EQ(Dv_Output(ip, 0x01), 0) << ip;
    }
    ASSERT_EQ(record.connects.size(), 2u);
    EXPECT_EQ(record.connects[1].address, "10.0.0.1");
}

} // namespace
