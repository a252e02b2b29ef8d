// karveld's command line: a bad configuration is exit 2 with every error,
// never a half-started daemon; a good one starts and ends at SIGTERM.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "daemon_fixture.h"

class DaemonCli : public DaemonFixture {};

TEST_F(DaemonCli, CheckConfigReportsEveryErrorAndExits2) {
    std::string path = write_file("bad.toml", "[mqtt]\nurl = \"ftp://x\"\n[[unit]]\nip = \"1.2.3\"\nfan = 1\n");
    KarveldRun r = run_karveld({"--check-config", "--config", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find(path + ":2: url must start with"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(path + ":4: ip must be"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(path + ":5: unknown key \"fan\""), std::string::npos) << r.output;
}

TEST_F(DaemonCli, ABadConfigurationNeverStartsTheDaemon) {
    std::string path = write_file("bad.toml", "[[unit]]\nip = \"1.2.3.4\"\npoll_ms = -5\n");
    KarveldRun r = run_karveld({"--config", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find(path + ":3: poll_ms"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("started"), std::string::npos) << r.output;
    EXPECT_EQ(run_karveld({"--config", dir() + "/missing.toml"}).status, 2);
    // A directory opens as a file would, and must not pass as an empty one.
    KarveldRun folder = run_karveld({"--check-config", "--config", dir()});
    EXPECT_EQ(folder.status, 2);
    EXPECT_NE(folder.output.find("directory"), std::string::npos) << folder.output;
}

TEST_F(DaemonCli, CheckConfigSaysAGoodFileIsGood) {
    std::string path = write_file("good.toml", "[mqtt]\nenabled = false\n" + unit_section("a", "192.168.50.10"));
    KarveldRun r = run_karveld({"--check-config", "--config", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("the configuration is good (1 units)"), std::string::npos) << r.output;
    // The example that the package installs, too.
    KarveldRun example = run_karveld({"--check-config", "--config", KARVELD_EXAMPLE});
    EXPECT_EQ(example.status, 0) << example.output;
}

TEST_F(DaemonCli, VersionAndHelp) {
    KarveldRun v = run_karveld({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.output.rfind("karveld ", 0), 0u) << v.output;
    KarveldRun h = run_karveld({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.output.find("--check-config"), std::string::npos);
    EXPECT_EQ(run_karveld({"--no-such-option"}).status, 2);
}

TEST_F(DaemonCli, SigtermAndSigintEndItCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        Karveld &d = start_daemon("[mqtt]\nenabled = false\n");
        d.signal(sig);
        EXPECT_EQ(d.wait(), 0) << d.output();
        EXPECT_NE(d.output().find("stopping"), std::string::npos);
    }
}

// A socket in the place of systemd's notify socket, and what karveld tells it.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    // The next message, or "(none)" after ms.
    std::string next(int ms = 10000) {
        pollfd p{fd_, POLLIN, 0};
        char buf[256] = {};
        if (poll(&p, 1, ms) != 1) return "(none)";
        ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Type=notify: systemd hears READY=1 once the rooms run, RELOADING=1 and
// READY=1 around a reload, STOPPING=1 at the end.
TEST_F(DaemonCli, ItTellsSystemdWhereItStands) {
    NotifySocket systemd(dir() + "/notify");
    ASSERT_TRUE(systemd.ok());
    std::string config = "[mqtt]\nenabled = false\n";
    Karveld d(write_file("k.toml", config), {}, "", {"NOTIFY_SOCKET=" + systemd.path()});
    ASSERT_TRUE(d.ready()) << d.output();
    EXPECT_EQ(systemd.next(), "READY=1");
    ASSERT_TRUE(d.reload(config));
    EXPECT_EQ(systemd.next(), "RELOADING=1");
    EXPECT_EQ(systemd.next(), "READY=1");
    d.signal(SIGTERM);
    EXPECT_EQ(systemd.next(), "STOPPING=1");
    EXPECT_EQ(d.wait(), 0);
}

// WatchdogSec=: WATCHDOG=1 from the running loop at half of WATCHDOG_USEC
// (here 0.2 s, so several come long before the wait for one gives up), and
// none for a watchdog that systemd set for another process.
TEST_F(DaemonCli, ItKeepsSystemdsWatchdogFed) {
    struct Case {
        std::string watchdog_pid;
        bool fed;
    } cases[] = {{"", true}, {"WATCHDOG_PID=1", false}};
    for (const Case &c : cases) {
        NotifySocket systemd(dir() + "/notify");
        ASSERT_TRUE(systemd.ok());
        std::vector<std::string> env{"NOTIFY_SOCKET=" + systemd.path(), "WATCHDOG_USEC=400000"};
        if (!c.watchdog_pid.empty()) env.push_back(c.watchdog_pid);
        std::string config = "[mqtt]\nenabled = false\n";
        Karveld d(write_file("k.toml", config), {}, "", env);
        ASSERT_TRUE(d.ready()) << d.output();
        EXPECT_EQ(systemd.next(), "READY=1");
        if (c.fed) {
            for (int i = 0; i < 3; i++) EXPECT_EQ(systemd.next(), "WATCHDOG=1") << i;
        } else {
            // Three intervals without one; then the sequence goes on unbroken.
            EXPECT_EQ(systemd.next(1200), "(none)");
            ASSERT_TRUE(d.reload(config));
            EXPECT_EQ(systemd.next(), "RELOADING=1");
        }
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait(), 0) << d.output();
    }
    // Without a notify socket there is no one to tell: the daemon runs as ever.
    Karveld alone(write_file("k.toml", "[mqtt]\nenabled = false\n"), {}, "", {"WATCHDOG_USEC=400000"});
    ASSERT_TRUE(alone.ready()) << alone.output();
    EXPECT_EQ(alone.stop(), 0) << alone.output();
}
