// Which interfaces a search goes out on: the library's rule for its
// exports and the engine's stricter one, over one address formula.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "addressing/broadcast.h"

namespace {

struct BroadcastCase {
    const char *name;
    bool up, broadcast, loopback, point_to_point;
    const char *address, *netmask;
    const char *library; // nullptr: skipped
    const char *engine;  // nullptr: skipped
};

void PrintTo(const BroadcastCase &c, std::ostream *os) { *os << c.name; }

std::string text_of(uint32_t address) {
    char text[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = address;
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

std::string taken(int (*rule)(const Net_Interface *, uint32_t *), const BroadcastCase &c) {
    const Net_Interface listed = {
        c.up, c.broadcast, c.loopback, c.point_to_point, inet_addr(c.address), inet_addr(c.netmask)};
    uint32_t broadcast = 0x01020304;
    if (rule(&listed, &broadcast) != 0) return broadcast == 0x01020304 ? "skipped" : "skipped, but written";
    return text_of(broadcast);
}

class BroadcastRule : public testing::TestWithParam<BroadcastCase> {};

TEST_P(BroadcastRule, TakesOrSkips) {
    const BroadcastCase &c = GetParam();
    EXPECT_EQ(taken(Net_Broadcast_Of, c), c.library ? c.library : "skipped");
    EXPECT_EQ(taken(Net_Searched_Broadcast_Of, c), c.engine ? c.engine : "skipped");
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, BroadcastRule,
    testing::Values(
        BroadcastCase{"Ethernet", true, true, false, false, "192.168.1.20", "255.255.255.0", "192.168.1.255",
                      "192.168.1.255"},
        BroadcastCase{"NarrowMask", true, true, false, false, "172.17.5.4", "255.255.255.252", "172.17.5.7",
                      "172.17.5.7"},
        BroadcastCase{"WholeSpace", true, true, false, false, "192.168.1.20", "0.0.0.0", "255.255.255.255",
                      "255.255.255.255"},
        BroadcastCase{"HostRoute", true, true, false, false, "10.0.0.1", "255.255.255.255", "10.0.0.1", "10.0.0.1"},
        BroadcastCase{"Loopback", true, false, true, false, "127.0.0.1", "255.0.0.0", nullptr, nullptr},
        BroadcastCase{"LoopbackWithBroadcast", true, true, true, false, "127.0.0.1", "255.0.0.0", nullptr, nullptr},
        BroadcastCase{"PointToPoint", true, false, false, true, "10.8.0.1", "255.255.255.255", nullptr, nullptr},
        BroadcastCase{"PointToPointWithBroadcast", true, true, false, true, "10.8.0.1", "255.255.255.0", nullptr,
                      nullptr},
        BroadcastCase{"Down", false, true, false, false, "10.1.2.3", "255.0.0.0", "10.255.255.255", nullptr},
        BroadcastCase{"NoBroadcast", true, false, false, false, "10.1.2.3", "255.255.0.0", "10.1.255.255", nullptr},
        BroadcastCase{"NoFlags", false, false, false, false, "192.168.1.20", "255.255.255.0", "192.168.1.255",
                      nullptr}),
    [](const testing::TestParamInfo<BroadcastCase> &info) { return std::string(info.param.name); });

} // namespace
