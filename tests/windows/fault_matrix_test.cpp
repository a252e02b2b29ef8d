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
    // The wine server's open descriptors, -1 when unknown.
    int descriptors() {
        std::string text = answer("descriptors");
        return text.rfind("ok ", 0) == 0 ? atoi(text.c_str() + 3) : -1;
    }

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

// The wine server's descriptors once they are back at `expected`: the
// arp that an assignment starts runs detached and holds some while it runs.
int descriptors_settled(int expected) {
    int count = driver.descriptors();
    for (int tries = 0; tries < 50 && count != expected; tries++) {
        Sleep(100);
        count = driver.descriptors();
    }
    return count;
}

class WinFaultMatrix : public testing::TestWithParam<FaultRow> {
protected:
    // The first wait that runs out makes wine open descriptors of its own
    // for good; one such call first keeps them out of the rows' counts.
    static void SetUpTestSuite() {
        if (setting().control_port.empty() || !driver.request("row SilentAfterAccept_Output")) return;
        Dv_Open();
        Dv_Output(setting().unit_ip.c_str(), 0);
        Dv_Close();
    }

    void SetUp() override {
        ASSERT_FALSE(setting().control_port.empty()) << "the driver sets the faults (--fault-control)";
        ASSERT_TRUE(driver.request("clear"));
        ASSERT_EQ(Dv_Open(), 0);
        descriptors_ = driver.descriptors();
        ASSERT_GT(descriptors_, 0) << "the wine server's descriptors can be counted";
    }
    void TearDown() override {
        EXPECT_EQ(descriptors_settled(descriptors_), descriptors_) << "a socket was left open";
        EXPECT_EQ(Dv_Close(), 0);
    }
    int descriptors_ = 0;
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
