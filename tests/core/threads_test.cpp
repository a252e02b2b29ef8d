// Calls from several threads at once against a simulated unit: the
// library serialises them, so every reply is right, the open files stay
// as they were, and no file of the host's is closed under it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fd_count.h"
#include "karvel.h"
#include "unit.h"

namespace {

const char *const UNIT_IP = "127.0.0.1";
const int CALLS_PER_THREAD = 150;

struct Reading {
    int data = -1, status = -1;
};

class Threads : public testing::TestWithParam<int> {};

TEST_P(Threads, EveryReplyRightAndNothingOfTheHostsClosed) {
    karvel_sim::UnitConfig config;
    config.ip = UNIT_IP;
    config.photocouplers = 7;
    config.inputs = 0x55;
    karvel_sim::Unit unit(config);
    std::string error;
    ASSERT_TRUE(unit.start(&error)) << error;
    ASSERT_EQ(Dv_OpenEx(nullptr), 0);
    Reading expected;
    ASSERT_EQ(Dv_Input(UNIT_IP, &expected.data, &expected.status), 0);
    // The simulated unit runs in this process: its side of each connection
    // is counted once it has finished.
    ASSERT_TRUE(unit.wait_pin_connections(1));
    int descriptors = open_descriptor_count();

    std::atomic<int> wrong{0}, host_files_lost{0}, made{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < GetParam(); t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < CALLS_PER_THREAD; i++) {
                // A file of the host's own, opened just before the call, so
                // that its number is one the library may have used.
                int own[2];
                if (pipe2(own, O_CLOEXEC) != 0) {
                    wrong++;
                    continue;
                }
                struct stat before, after;
                fstat(own[0], &before);
                Reading got;
                made++;
                int result = (i + t) % 2 ? Dv_Input(UNIT_IP, &got.data, &got.status)
                                         : Dv_InOut(UNIT_IP, 0, &got.data, &got.status);
                if (result != 0 || got.data != expected.data || got.status != expected.status) wrong++;
                if (fstat(own[0], &after) != 0 || after.st_ino != before.st_ino) host_files_lost++;
                close(own[0]);
                close(own[1]);
            }
        });
    for (std::thread &thread : threads) thread.join();
    ASSERT_TRUE(unit.wait_pin_connections(made));
    EXPECT_EQ(wrong, 0) << "calls with a wrong result or reply";
    EXPECT_EQ(host_files_lost, 0) << "host files closed under it";
    EXPECT_EQ(open_descriptor_count(), descriptors) << "open files grew";
    EXPECT_EQ(Dv_Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, Threads, testing::Values(2, 8),
                         [](const testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

} // namespace
