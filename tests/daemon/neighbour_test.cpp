// The neighbour table as the rooms read it for a unit's MAC: only complete
// entries, an address once found kept, and the table read again only as
// often as its periods allow, however many lookups come.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/neighbour.h"
#include "testnet.h"

namespace {

const char *const HEADING = "IP address       HW type     Flags       HW address            Mask     Device\n";

class NeighbourTable : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/karvel-neighbour-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        path_ = std::string(dir) + "/arp";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(path_.substr(0, path_.rfind('/')).c_str());
    }
    void write(const std::string &rows) { std::ofstream(path_) << HEADING << rows; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

using Clock = karveld::NeighbourCache::Clock;

// A lookup as the rooms see it once the reading it asked for is done.
std::string looked_up(karveld::NeighbourCache &cache, const std::string &ip, Clock::time_point now = Clock::now()) {
    cache.mac(ip, now);
    cache.settle();
    return cache.mac(ip, now);
}

} // namespace

TEST_F(NeighbourTable, OnlyCompleteEntriesAnswer) {
    write("192.168.50.10    0x1         0x2         00:20:4a:00:32:0a     *        br0\n"
          "192.168.50.11    0x1         0x0         00:00:00:00:00:00     *        br0\n"
          "192.168.50.12    0x1         0x6         00:20:4a:00:32:0c     *        br0\n");
    struct Case {
        const char *ip, *mac;
    } const cases[] = {
        {"192.168.50.10", "00-20-4A-00-32-0A"}, // complete
        {"192.168.50.11", ""},                  // incomplete: the unit did not answer
        {"192.168.50.12", "00-20-4A-00-32-0C"}, // complete and permanent
        {"192.168.50.1", ""},                   // not in the table (a prefix of those that are)
    };
    karveld::NeighbourCache cache(path());
    for (const Case &c : cases) {
        EXPECT_EQ(karveld::neighbour_mac(c.ip, path()), c.mac) << c.ip;
        EXPECT_EQ(looked_up(cache, c.ip), c.mac) << c.ip;
    }
}

TEST_F(NeighbourTable, ReadAgainOnlyAsOftenAsItsPeriodsAllow) {
    write("");
    karveld::NeighbourCache cache(path());
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(looked_up(cache, "192.168.50.10", t0), "");
    // The unit answers: its entry is read at the next period, not before.
    write("192.168.50.10    0x1         0x2         00:20:4a:00:32:0a     *        br0\n");
    EXPECT_EQ(looked_up(cache, "192.168.50.10", t0 + karveld::NeighbourCache::reread / 2), "");
    EXPECT_EQ(looked_up(cache, "192.168.50.10", t0 + karveld::NeighbourCache::reread), "00-20-4A-00-32-0A");
    // The kernel drops the idle entry: the address stays.
    write("");
    const Clock::time_point t1 = t0 + 2 * karveld::NeighbourCache::reread;
    EXPECT_EQ(looked_up(cache, "192.168.50.11", t1), "");
    EXPECT_EQ(looked_up(cache, "192.168.50.10", t1), "00-20-4A-00-32-0A");
    // Another unit at the same address: seen at the refresh period.
    write("192.168.50.10    0x1         0x2         00:20:4a:00:99:99     *        br0\n");
    EXPECT_EQ(looked_up(cache, "192.168.50.10", t1 + karveld::NeighbourCache::refresh / 2), "00-20-4A-00-32-0A");
    EXPECT_EQ(looked_up(cache, "192.168.50.10", t1 + karveld::NeighbourCache::refresh), "00-20-4A-00-99-99");
}

// The table is read on the cache's own thread, never in the caller's: a
// lookup answers from the last reading at once, and each loop watching
// hears in its own thread when a reading finds an address.
TEST_F(NeighbourTable, ReadingIsOffTheCallersThreadAndWatchersHearOfIt) {
    write("192.168.50.10    0x1         0x2         00:20:4a:00:32:0a     *        br0\n");
    karveld::NeighbourCache cache(path());
    boost::asio::io_context loop;
    int heard = 0;
    auto watch = cache.watch(loop, [&] { ++heard; });
    EXPECT_EQ(cache.mac("192.168.50.10"), "");
    cache.settle();
    EXPECT_EQ(heard, 0); // not before its loop runs
    loop.run();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(cache.mac("192.168.50.10"), "00-20-4A-00-32-0A");
    // A reading that finds nothing new says nothing; a watch that is gone hears nothing.
    looked_up(cache, "192.168.50.11", Clock::now() + karveld::NeighbourCache::reread);
    loop.restart();
    loop.run();
    EXPECT_EQ(heard, 1);
    write("192.168.50.11    0x1         0x2         00:20:4a:00:32:0b     *        br0\n");
    watch.reset();
    EXPECT_EQ(looked_up(cache, "192.168.50.11", Clock::now() + 2 * karveld::NeighbourCache::reread),
              "00-20-4A-00-32-0B");
    loop.restart();
    loop.run();
    EXPECT_EQ(heard, 1);
}

// The host's table as karveld.service leaves it to the daemon: with
// ProcSubset=pid, /proc holds processes only, and the table is there
// through the daemon's own process.
TEST(DaemonNeighbour, TheTableIsReadInsideTheServicesProc) {
    karvel_sim::TestNet net;
    int n = net.add_network("192.168.50.1/24");
    ASSERT_GE(n, 0) << net.last_error();
    ASSERT_EQ(karvel_sim::run_command({"ip", "neigh", "replace", "192.168.50.20", "lladdr", "00:20:4a:00:32:14", "dev",
                                       net.bridge_name(n), "nud", "permanent"}),
              0);
    EXPECT_EQ(karveld::neighbour_mac("192.168.50.20"), "00-20-4A-00-32-14");
    EXPECT_EQ(karveld::neighbour_mac("192.168.50.21"), "");

    // A child with a /proc of the service's kind, in a mount namespace of its own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid,hidepid=invisible") != 0)
            _exit(2);
        _exit(karveld::neighbour_mac("192.168.50.20") == "00-20-4A-00-32-14" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no such /proc here, 1: the table was not found";
}
