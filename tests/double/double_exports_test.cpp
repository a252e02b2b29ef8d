// Bad input to each export: its code, and nothing else touched: no
// platform call, no library state, no out-value.
#include "double_fixture.h"

using namespace plat_double;

namespace {

// A well-formed address for the cases whose fault lies in another argument, so that the expected
// code can't come from the MAC.
const char MAC[] = "00-20-4A-E0-57-57";

// The caller's out-values, filled with marks that a write would spoil.
struct Outs {
    // Stays 64 bytes whatever capacity a case declares, so a capacity of 0 or 15 is a matter of
    // the length handed in and not of the real room.
    char text[64];
    int length;
    int data = 12345;
    int status = 54321;
    unsigned char bytes[128];
    short count = 321;
    // Only the length differs from case to case. Two objects built from the same capacity are
    // therefore equal under same(), and a fresh one serves as the expected value.
    explicit Outs(int capacity) : length(capacity) {
        memset(text, 'o', sizeof text);
        memset(bytes, 'b', sizeof bytes);
    }
};

// Compares member by member, because the padding a compiler may put after the short holds no
// defined value and would upset a memcmp of the whole struct.
bool same(const Outs &a, const Outs &b) {
    return memcmp(a.text, b.text, sizeof a.text) == 0 && a.length == b.length && a.data == b.data &&
           a.status == b.status && memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0 && a.count == b.count;
}

// The library-wide state that no rejected call may change.
struct Library {
    int32_t state, port, datagram_port;
    // The copies take their sizes from the library's own arrays, so they follow a change of size
    // there.
    char table[sizeof BroadcastTable];
    char target[sizeof TargetAddress];
    unsigned char command[sizeof PinCommandBuffer], reply[sizeof PinReplyBuffer], given[sizeof GivenAddress];
    // Constructing an object takes the snapshot: one made before the call and one made after it
    // are all the test needs.
    Library() {
        state = SessionState;
        port = PortNumber;
        datagram_port = DatagramPort;
        memcpy(table, BroadcastTable, sizeof table);
        memcpy(target, TargetAddress, sizeof target);
        memcpy(command, PinCommandBuffer, sizeof command);
        memcpy(reply, PinReplyBuffer, sizeof reply);
        memcpy(given, GivenAddress, sizeof given);
    }
    // The buffers are compared over their full size and not as strings, so a write behind a
    // terminator counts as a change too.
    bool operator==(const Library &o) const {
        return state == o.state && port == o.port && datagram_port == o.datagram_port &&
               memcmp(table, o.table, sizeof table) == 0 && memcmp(target, o.target, sizeof target) == 0 &&
               memcmp(command, o.command, sizeof command) == 0 && memcmp(reply, o.reply, sizeof reply) == 0 &&
               memcmp(given, o.given, sizeof given) == 0;
    }
};

struct BadCall {
    const char *name;
    bool opened;  // with the library opened on one network, or never opened
    int capacity; // the text capacity handed in through a length pointer
    // A plain function pointer, so the lambda behind it can't capture; it reaches the out-values
    // only through its argument.
    int (*call)(Outs &);
    int code;
};

// GoogleTest calls this to show the parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const BadCall &c, std::ostream *os) { *os << c.name; }

class BadInput : public DoubledTest, public testing::WithParamInterface<BadCall> {};

TEST_P(BadInput, GetsItsCodeAndChangesNothing) {
    const BadCall &c = GetParam();
    // opened() clears the record once Dv_Open has succeeded, so the checks for no platform call
    // below see the rejected call alone.
    if (c.opened) opened();
    // Marks in the buffers, so that a stray write shows.
    memset(TargetAddress, 't', sizeof TargetAddress - 1);
    memset(PinReplyBuffer, 'r', sizeof PinReplyBuffer);
    // Must come after opened() and the marks, since both change what it copies.
    Library before;
    Outs outs(c.capacity);
    EXPECT_EQ(c.call(outs), c.code);
    // The length is compared as well, so a rejected call may not write a needed size back either.
    EXPECT_TRUE(same(outs, Outs(c.capacity))) << "an out-value was written";
    EXPECT_TRUE(Library() == before) << "the library's state changed";
    EXPECT_EQ(record.startups + record.cleanups, 0);
    EXPECT_TRUE(record.sockets.empty());
    EXPECT_TRUE(record.events.empty());
    EXPECT_TRUE(record.pauses.empty());
    EXPECT_TRUE(record.static_arps.empty());
    EXPECT_TRUE(record.resolved.empty());
}

// The call becomes the body of a lambda and runs only when the test invokes it, with `o` as that
// test's out-values. The cast to void covers calls that don't use `o`, such as Dv_Set_PortNo(0).
// The code is written before the call here but stored after it.
#define BAD(name, opened, capacity, code, ...) \
    BadCall { \
        name, opened, capacity, \
            [](Outs &o) -> int { \
                (void)o; \
                return __VA_ARGS__; \
            }, \
            code \
    }

const char IP17[] = "192.168.100.10001";

INSTANTIATE_TEST_SUITE_P(
    Exports, BadInput,
    testing::Values(
        BAD("VersionZeroCapacity", true, 0, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Get_DllVersion(o.text, &o.length)),
        BAD("VersionNullBuffer", true, 22, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Get_DllVersion(nullptr, &o.length)),
        BAD("PortZero", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Set_PortNo(0)),
        BAD("PortNegative", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Set_PortNo(-5)),
        BAD("OutputNullIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Output(nullptr, 1)),
        BAD("OutputEmptyIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Output("", 1)),
        BAD("OutputLongIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Output(IP17, 1)),
        BAD("InputNullIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Input(nullptr, &o.data, &o.status)),
        BAD("InputLowercaseIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Input("192.168.1.a", &o.data, &o.status)),
        BAD("InOutNullIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_InOut(nullptr, 5, &o.data, &o.status)),
        BAD("InOutLongIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_InOut(IP17, 5, &o.data, &o.status)),
        BAD("GpioNullIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Gpio_InOuts(nullptr, 5, o.bytes, &o.count)),
        BAD("GpioBlankInIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Gpio_InOuts("192.168.1.1 ", 5, o.bytes, &o.count)),
        BAD("GetIpNullMac", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Get_IPAddress(nullptr, o.text, &o.length)),
        BAD("GetIpLowercaseMac", true, 16, ERR_ILLEGAL_INPUT_PARAMETER,
            Dv_Get_IPAddress("00-20-4a-E0-57-57", o.text, &o.length)),
        BAD("GetIpNullLength", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Get_IPAddress(MAC, o.text, nullptr)),
        BAD("GetIpCapacity15", true, 15, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Get_IPAddress(MAC, o.text, &o.length)),
        BAD("GetIpNullText", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Get_IPAddress(MAC, nullptr, &o.length)),
        BAD("GetIpBadMacNeverOpened", false, 16, ERR_ILLEGAL_INPUT_PARAMETER,
            Dv_Get_IPAddress("00-20-4A-E0-57", o.text, &o.length)),
        BAD("SetIpNullMac", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Set_IPAddress(nullptr, "192.168.1.30", 24)),
        BAD("SetIpMixedMac", true, 16, ERR_ILLEGAL_INPUT_PARAMETER,
            Dv_Set_IPAddress("00-20-4A:E0-57-57", "192.168.1.30", 24)),
        BAD("SetIpMaskBelow", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Set_IPAddress(MAC, "192.168.1.30", -1)),
        BAD("SetIpMaskAbove", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Set_IPAddress(MAC, "192.168.1.30", 33)),
        BAD("SetIpNullIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Set_IPAddress(MAC, nullptr, 24)),
        BAD("SetIpLongIp", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Set_IPAddress(MAC, IP17, 24)),
        BAD("SetIpAllOnes", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Set_IPAddress(MAC, "255.255.255.255", 24)),
        BAD("SetIpNoAddress", true, 16, ERR_ILLEGAL_INPUT_PARAMETER, Dv_Set_IPAddress(MAC, "FFF.FFF.FFF.FFF", 24)),
        BAD("SetIpOutsideEveryNetwork", true, 16, ERR_INPUTED_IP_MAY_UNREACHABLE,
            Dv_Set_IPAddress(MAC, "10.0.0.20", 24)),
        BAD("SetIpNeverOpened", false, 16, ERR_ILLEGALSTATE_ONCONNECTION, Dv_Set_IPAddress(nullptr, nullptr, 99))),
    CaseName());

// Every export holds the library's lock from entry to return, once, on
// success and on failure alike.
TEST_F(DoubledTest, EveryExportTakesTheLockOnceAndGivesItBack) {
    opened();
    Outs o(64);
    // The order matters: Dv_Close comes third, so the pin exports at the end run on a closed
    // library and return by their failure path. A failure message gives the index from 0, so
    // "export 6" is Dv_Get_IPAddress.
    int (*const calls[])(Outs &) = {
        [](Outs &) { return Dv_Open(); },
        [](Outs &o) { return Dv_OpenEx(o.text); },
        [](Outs &) { return Dv_Close(); },
        [](Outs &o) { return Dv_Get_DllVersion(o.text, &o.length); },
        [](Outs &) { return Dv_Set_PortNo(10001); },
        [](Outs &) { return Dv_Get_PortNo(); },
        [](Outs &o) { return Dv_Get_IPAddress(MAC, o.text, &o.length); },
        [](Outs &) { return Dv_Set_IPAddress(MAC, "192.168.1.30", 24); },
        [](Outs &) { return Dv_Output("192.168.1.10", 1); },
        [](Outs &o) { return Dv_Input("192.168.1.10", &o.data, &o.status); },
        [](Outs &o) { return Dv_InOut("192.168.1.10", 1, &o.data, &o.status); },
        [](Outs &o) { return Gpio_InOuts("192.168.1.10", 1, o.bytes, &o.count); },
    };
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++) {
        // Without a fresh record the lock count would add up, and the second export would already
        // show 2.
        record = Record();
        // Two of the exports get a pointer to this length, so what one leaves there must not
        // become the capacity of the next.
        o.length = 64;
        // The result is dropped on purpose, as the lock rule is the same for either outcome.
        calls[i](o);
        EXPECT_EQ(record.locks, 1) << "export " << i;
        // Catches a return path that takes the lock but skips the release, which the count of 1
        // above would not show.
        EXPECT_EQ(record.lock_depth, 0) << "export " << i;
    }
}

} // namespace
