// A name that is no dotted address goes to the system's name lookup, which
// the library bounds by its 5000 ms time-out: against a resolver that takes
// every query and never answers (a stand-in on loopback, named by the
// resolv.conf of a mount namespace that this test's thread enters), a call
// gives -105 within that wait and a margin. A name of the hosts file still
// resolves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/state.h"
#include "core/tcp.h"
#include "karvel.h"
#include "silent_resolver.h"
#include "test_sockets.h"

namespace {

const long long WAIT_MS = 5000, MARGIN_MS = 1000;

class NameLookup : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/karvel-resolver-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dir_ = dir;
        // Two tries of 5 s each per query: longer than the library's wait.
        write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
        write("hosts", "127.0.0.1 localhost\n127.0.0.1 CAFE\n");
        write("nsswitch.conf", "hosts: files dns\n");
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_SLAVE, nullptr), 0);
        for (const char *name : {"resolv.conf", "hosts", "nsswitch.conf"})
            ASSERT_EQ(
                mount((dir_ + "/" + name).c_str(), (std::string("/etc/") + name).c_str(), nullptr, MS_BIND, nullptr), 0)
                << name;
        ASSERT_TRUE(resolver_.listening());
        ASSERT_EQ(Dv_OpenEx(nullptr), 0);
    }
    void TearDown() override {
        Dv_Close();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void write(const std::string &name, const std::string &text) { std::ofstream(dir_ + "/" + name) << text; }

    bool resolver_was_asked() { return resolver_.asked(); }

    std::string dir_;
    karvel_test::SilentResolver resolver_;
};

struct LookupCase {
    const char *name;
    const char *host;
    int (*call)(const char *host, int *data, int *status);
};

// Each call in turn, the second while the system's lookup for the first
// is still going on.
TEST_F(NameLookup, SilentResolverGivesMinus105WithinTheWait) {
    const LookupCase cases[] = {
        {"Input", "BEEF", [](const char *host, int *data, int *status) { return Dv_Input(host, data, status); }},
        {"Output", "DEAD.BEEF", [](const char *host, int *, int *) { return Dv_Output(host, 0x55); }},
        {"InOut", "CAFE.BEEF",
         [](const char *host, int *data, int *status) { return Dv_InOut(host, 1, data, status); }},
    };
    for (const LookupCase &c : cases) {
        int data = -7, status = -7;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(c.host, &data, &status), ERR_GETHOSTBYNAME) << c.name;
        long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LE(took, WAIT_MS + MARGIN_MS) << c.name;
        EXPECT_TRUE(resolver_was_asked()) << c.name;
        EXPECT_EQ(data, -7) << c.name;
        EXPECT_EQ(status, -7) << c.name;
        EXPECT_EQ(SessionState, STATE_READY) << c.name;
    }
}

TEST_F(NameLookup, HostsFileNameResolves) {
    karvel_test::TcpListener listener;
    ASSERT_EQ(Tcp_Connect("CAFE", listener.port()), 0);
    EXPECT_TRUE(listener.accept().valid());
    EXPECT_EQ(Tcp_Release(), 0);
    EXPECT_FALSE(resolver_was_asked());
}

} // namespace
