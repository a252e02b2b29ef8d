// Test main for programs that open sockets: the process first moves into
// a network namespace of its own, so nothing it sends can leave it but
// through the test networks it builds.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "testnet.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    std::string error;
    if (!listing && !karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "cannot enter a private network: %s\n", error.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
