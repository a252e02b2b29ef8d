// The library's codes for a connect's start, which its transport and the
// engine both report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>

#include "core/connect_code.h"
#include "karvel.h"

namespace {

TEST(PeerCode, OnlyTheAnyAddressIsNoPeer) {
    EXPECT_EQ(Net_Peer_Code(inet_addr("0.0.0.0")), ERR_CONNECT);
    for (const char *peer : {"127.0.0.1", "192.168.1.10", "255.255.255.255", "0.0.0.1", "1.0.0.0"})
        EXPECT_EQ(Net_Peer_Code(inet_addr(peer)), 0) << peer;
}

struct ConnectCase {
    int error;
    int code;
};

class ConnectCode : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectCode, FromTheCallsError) { EXPECT_EQ(Net_Connect_Code(GetParam().error), GetParam().code); }

INSTANTIATE_TEST_SUITE_P(Errors, ConnectCode,
                         testing::Values(ConnectCase{0, 0}, ConnectCase{EINPROGRESS, 0},
                                         ConnectCase{ECONNREFUSED, ERR_SENDERR}, ConnectCase{ENETUNREACH, ERR_CONNECT},
                                         ConnectCase{EHOSTUNREACH, ERR_CONNECT},
                                         ConnectCase{EADDRNOTAVAIL, ERR_CONNECT}, ConnectCase{EACCES, ERR_CONNECT},
                                         ConnectCase{EAGAIN, ERR_CONNECT}, ConnectCase{EALREADY, ERR_CONNECT}),
                         [](const testing::TestParamInfo<ConnectCase> &info) {
                             return "Case" + std::to_string(info.index);
                         });

} // namespace
