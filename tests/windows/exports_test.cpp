// The exports of Karvel.dll, linked through its import library and called
// against the simulated units of the test network: pin control, finding a
// unit by its hardware address and giving one a new address.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "driver_setting.h"
#include "elapsed.h"
#include "karvel.h"

using karvel_test::elapsed_ms;
using karvel_win::setting;

namespace {

// What the arp stand-in recorded, once it has written it (the library
// starts it and does not wait for it): its own path and its arguments.
struct ArpStart {
    std::string program, arguments;
};

ArpStart arp_start() {
    const char *path = getenv("KARVEL_ARP_RECORD");
    for (int tries = 0; path && tries < 50; tries++) {
        if (FILE *f = fopen(path, "rb")) {
            char text[512];
            size_t n = fread(text, 1, sizeof text, f);
            fclose(f);
            std::string record(text, n);
            size_t line_end = record.find('\n');
            if (line_end != std::string::npos) return {record.substr(0, line_end), record.substr(line_end + 1)};
        }
        Sleep(100);
    }
    return {};
}

// The system's arp, where the library must start it from; the stand-in
// beside this program must not run.
std::string system_arp() {
    char folder[MAX_PATH];
    UINT length = GetSystemDirectoryA(folder, sizeof folder);
    return std::string(folder, length) + "\\arp.exe";
}

// A unit takes its new settings once the dialogue has ended (a real one
// restarts then), so the first exchange at the new address is retried for
// a bounded while until the unit answers there.
int in_out_once_there(const char *ip, int value, int *data, int *status) {
    int result = 0;
    for (int tries = 0; tries < 50; tries++) {
        result = Dv_InOut(ip, value, data, status);
        if (result == 0) break;
        Sleep(100);
    }
    return result;
}

} // namespace

class WinExportsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(setting().unit_ip.empty()) << "the driver gives the test network";
        ASSERT_EQ(Dv_Open(), 0);
    }
    void TearDown() override { EXPECT_EQ(Dv_Close(), 0); }
    const char *unit() const { return setting().unit_ip.c_str(); }
};

TEST(WinSettingsTest, VersionAndPortWorkBeforeOpen) {
    char text[100];
    int length = sizeof text;
    ASSERT_EQ(Dv_Get_DllVersion(text, &length), 0);
    EXPECT_STREQ(text, "Karvel.DLL Rev. 2.001");
    EXPECT_EQ(length, 21);
    EXPECT_EQ(Dv_Get_PortNo(), 10001);
    EXPECT_EQ(Dv_Set_PortNo(0), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(Dv_Set_PortNo(70000), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(Dv_Get_PortNo(), 10001);
    EXPECT_EQ(Dv_Set_PortNo(65535), 0);
    EXPECT_EQ(Dv_Get_PortNo(), 65535);
    EXPECT_EQ(Dv_Set_PortNo(10001), 0);
}

TEST(WinSettingsTest, DeviceCallsNeedAnOpenLibrary) {
    int data = -1, status = -1;
    EXPECT_EQ(Dv_Output("192.168.77.10", 1), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(Dv_Input("192.168.77.10", &data, &status), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(data, -1);
    EXPECT_EQ(status, -1);
}

TEST_F(WinExportsTest, OutputsAreLatchedAndReadBack) {
    int data = -1, status = -1;
    ASSERT_EQ(Dv_Output(unit(), 0x55), 0);
    ASSERT_EQ(Dv_Input(unit(), &data, &status), 0);
    EXPECT_EQ(data, 0x55);
    EXPECT_EQ(status, 0);
    // The scan reads the channels before the new value is latched.
    ASSERT_EQ(Dv_InOut(unit(), 0x2A, &data, &status), 0);
    EXPECT_EQ(data, 0x55);
    ASSERT_EQ(Dv_Input(unit(), &data, &status), 0);
    EXPECT_EQ(data, 0x2A);
    // Bits above the seventh do not reach the unit.
    ASSERT_EQ(Dv_Output(unit(), 0x1FF), 0);
    ASSERT_EQ(Dv_Input(unit(), &data, &status), 0);
    EXPECT_EQ(data, 0x7F);
}

TEST_F(WinExportsTest, RawRepliesOfAWrite) {
    unsigned char buffer[100];
    memset(buffer, 0xAA, sizeof buffer);
    short count = 0;
    ASSERT_EQ(Gpio_InOuts(unit(), 0x33, buffer, &count), 0);
    EXPECT_EQ(count, 85);
    for (int reply = 0; reply < 17; reply++) EXPECT_EQ(buffer[5 * reply], 27) << "reply " << reply;
    EXPECT_EQ(buffer[85], 0xAA) << "nothing past the 85 bytes";
    int data = -1, status = -1;
    ASSERT_EQ(Dv_Input(unit(), &data, &status), 0);
    EXPECT_EQ(data, 0x33);
}

TEST_F(WinExportsTest, BadIpTextIsRejectedBeforeAnythingIsSent) {
    EXPECT_EQ(Dv_Output("192.168.077.0010.", 1), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(Dv_Output("", 1), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(Dv_Output(nullptr, 1), ERR_ILLEGAL_INPUT_PARAMETER);
}

TEST_F(WinExportsTest, UnitFoundByItsHardwareAddress) {
    char ip[20];
    int length = sizeof ip;
    ASSERT_EQ(Dv_Get_IPAddress(setting().unit_mac.c_str(), ip, &length), 0);
    EXPECT_EQ(std::string(ip), setting().unit_ip);
    EXPECT_EQ(length, (int)setting().unit_ip.size());
}

TEST_F(WinExportsTest, NoUnitWithThatHardwareAddress) {
    char ip[20] = "x";
    int length = sizeof ip;
    int result = 0;
    long long ms = elapsed_ms([&] { result = Dv_Get_IPAddress("00-20-4A-00-00-99", ip, &length); });
    EXPECT_EQ(result, ERR_DEVICE_NOTFOUND);
    EXPECT_STREQ(ip, "");
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 8000);
}

TEST_F(WinExportsTest, AddressOutsideEveryHostNetworkIsRefused) {
    EXPECT_EQ(Dv_Set_IPAddress(setting().spare_mac.c_str(), "192.168.78.20", 24), ERR_INPUTED_IP_MAY_UNREACHABLE);
    EXPECT_EQ(Dv_Set_IPAddress(setting().spare_mac.c_str(), "255.255.255.255", 24), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(Dv_Set_IPAddress(setting().spare_mac.c_str(), setting().new_ip.c_str(), 33), ERR_ILLEGAL_INPUT_PARAMETER);
}

// Last, since it moves the second unit to its new address.
TEST_F(WinExportsTest, SecondUnitTakesANewAddress) {
    const std::string &mac = setting().spare_mac, &new_ip = setting().new_ip;
    // Given with ':', the hardware address reaches arp with '-', the only
    // separator Windows' arp takes.
    std::string colon_mac = mac;
    for (char &c : colon_mac)
        if (c == '-') c = ':';
    ASSERT_EQ(Dv_Set_PortNo(10002), 0);
    ASSERT_EQ(Dv_Set_IPAddress(colon_mac.c_str(), new_ip.c_str(), 24), 0);
    ArpStart arp = arp_start();
    EXPECT_EQ(arp.arguments, "-s " + new_ip + " " + mac + " ");
    EXPECT_STRCASEEQ(arp.program.c_str(), system_arp().c_str());
    int data = -1, status = -1;
    ASSERT_EQ(in_out_once_there(new_ip.c_str(), 0x01, &data, &status), 0);
    EXPECT_EQ(status, 0);
    char ip[20];
    int length = sizeof ip;
    ASSERT_EQ(Dv_Get_IPAddress(mac.c_str(), ip, &length), 0);
    EXPECT_EQ(std::string(ip), new_ip);
    EXPECT_EQ(Dv_Set_PortNo(10001), 0);
}
