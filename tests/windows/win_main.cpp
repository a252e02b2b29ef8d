// Test main of the Windows test programs: starts Winsock for the tests'
// own peers and takes the test network's addresses from the options the
// native driver gives (wine_run.cpp).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <winsock2.h>

#include "driver_setting.h"

namespace karvel_win {

namespace {

Setting given;

bool take(const char *arg, const char *name, std::string *value) {
    size_t length = strlen(name);
    if (strncmp(arg, name, length) != 0) return false;
    *value = arg + length;
    return true;
}

} // namespace

const Setting &setting() { return given; }

} // namespace karvel_win

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    using karvel_win::given;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!karvel_win::take(arg, "--unit-ip=", &given.unit_ip) &&
            !karvel_win::take(arg, "--unit-mac=", &given.unit_mac) &&
            !karvel_win::take(arg, "--spare-mac=", &given.spare_mac) &&
            !karvel_win::take(arg, "--silent-ip=", &given.silent_ip) &&
            !karvel_win::take(arg, "--broadcast=", &given.broadcast) &&
            !karvel_win::take(arg, "--new-ip=", &given.new_ip) &&
            !karvel_win::take(arg, "--control-port=", &given.control_port)) {
            fprintf(stderr, "unknown option: %s\n", arg);
            return 2;
        }
    }
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) {
        fprintf(stderr, "WSAStartup failed\n");
        return 1;
    }
    int result = RUN_ALL_TESTS();
    WSACleanup();
    return result;
}
