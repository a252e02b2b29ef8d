// The fault matrix (tests/faults/fault_rows.h) against Karvel.dll under
// wine: before each row the driver sets the row's fault on its simulated
// units (fault_control.h), then the row's export runs through the import
// library.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <stdlib.h>

#include <string>

#include "driver_setting.h"
#include "fault_rows.h"

using karvel_win::setting;

namespace karvel_faults {
namespace {

// The connection to the driver, made at the first request.
class Driver {
public:
    ~Driver() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
    }
    // Sends a request line; true when the driver answered "ok".
    bool request(const std::string &line) { return answer(line).rfind("ok", 0) == 0; }
    // Whether the driver's connection is open: it is one of the sockets
    // counted, so that a count of at least one shows the count works.
    bool connected() const { return socket_ != INVALID_SOCKET; }

private:
    std::string answer(const std::string &line) {
        if (socket_ == INVALID_SOCKET && !connect_to_driver()) return "";
        std::string text = line + "\n";
        if (send(socket_, text.data(), (int)text.size(), 0) != (int)text.size()) return "";
        std::string answer;
        char c = 0;
        while (recv(socket_, &c, 1, 0) == 1 && c != '\n') answer += c;
        return answer;
    }
    bool connect_to_driver() {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons((u_short)atoi(setting().control_port.c_str()));
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        return socket_ != INVALID_SOCKET && connect(socket_, (sockaddr *)&address, sizeof address) == 0;
    }
    SOCKET socket_ = INVALID_SOCKET;
};

Driver driver;

Target target() {
    const karvel_win::Setting &s = setting();
    return {s.unit_ip, s.unit_mac, s.spare_mac, s.new_ip, s.silent_ip, "00-20-4A-00-00-99", true};
}

// The sockets this process holds, as Windows sees them: every handle
// value up to a bound that is a socket. Unlike the wine server's
// descriptors, this moves with nothing but the process's own sockets (the
// arp that an assignment starts is a process of its own).
int sockets_held() {
    int count = 0;
    for (UINT_PTR handle = 4; handle < 0x4000; handle += 4) {
        int type = 0;
        int length = (int)sizeof type;
        if (getsockopt((SOCKET)handle, SOL_SOCKET, SO_TYPE, (char *)&type, &length) == 0) count++;
    }
    return count;
}

class WinFaultMatrix : public testing::TestWithParam<FaultRow> {
protected:
    void SetUp() override {
        ASSERT_FALSE(setting().control_port.empty()) << "the driver sets the faults (--fault-control)";
        ASSERT_TRUE(driver.request("clear"));
        ASSERT_EQ(Dv_Open(), 0);
        sockets_ = sockets_held();
        ASSERT_TRUE(driver.connected());
        ASSERT_GE(sockets_, 1) << "the driver's connection is among the sockets counted";
    }
    void TearDown() override {
        EXPECT_EQ(sockets_held(), sockets_) << "a socket was left open";
        EXPECT_EQ(Dv_Close(), 0);
    }
    int sockets_ = 0;
};

TEST_P(WinFaultMatrix, CodeOutputsTimeAndReadyAgain) {
    const FaultRow &row = GetParam();
    ASSERT_TRUE(driver.request(std::string("row ") + row.name));
    run_row(row, target());
    ASSERT_TRUE(driver.request("clear"));
    expect_ready_again(target());
}

INSTANTIATE_TEST_SUITE_P(Rows, WinFaultMatrix, testing::ValuesIn(fault_rows()), row_name);

} // namespace
} // namespace karvel_faults
