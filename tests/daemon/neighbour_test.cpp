// The neighbour table as the rooms read it for a unit's MAC: only complete
// entries, an address once found kept, and the table read again only as
// often as its periods allow, however many lookups come.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/neighbour.h"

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
        EXPECT_EQ(cache.mac(c.ip), c.mac) << c.ip;
    }
}

TEST_F(NeighbourTable, ReadAgainOnlyAsOftenAsItsPeriodsAllow) {
    write("");
    karveld::NeighbourCache cache(path());
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(cache.mac("192.168.50.10", t0), "");
    // The unit answers: its entry is read at the next period, not before.
    write("192.168.50.10    0x1         0x2         00:20:4a:00:32:0a     *        br0\n");
    EXPECT_EQ(cache.mac("192.168.50.10", t0 + karveld::NeighbourCache::reread / 2), "");
    EXPECT_EQ(cache.mac("192.168.50.10", t0 + karveld::NeighbourCache::reread), "00-20-4A-00-32-0A");
    // The kernel drops the idle entry: the address stays.
    write("");
    const Clock::time_point t1 = t0 + 2 * karveld::NeighbourCache::reread;
    EXPECT_EQ(cache.mac("192.168.50.11", t1), "");
    EXPECT_EQ(cache.mac("192.168.50.10", t1), "00-20-4A-00-32-0A");
    // Another unit at the same address: seen at the refresh period.
    write("192.168.50.10    0x1         0x2         00:20:4a:00:99:99     *        br0\n");
    EXPECT_EQ(cache.mac("192.168.50.10", t1 + karveld::NeighbourCache::refresh / 2), "00-20-4A-00-32-0A");
    EXPECT_EQ(cache.mac("192.168.50.10", t1 + karveld::NeighbourCache::refresh), "00-20-4A-00-99-99");
}
