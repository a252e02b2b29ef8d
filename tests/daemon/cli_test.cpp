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

// Type=notify: systemd hears READY=1 once the rooms run, RELOADING=1 and
// READY=1 around a reload, STOPPING=1 at the end.
TEST_F(DaemonCli, ItTellsSystemdWhereItStands) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir() + "/notify";
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    auto next = [fd] {
        pollfd p{fd, POLLIN, 0};
        char buf[256] = {};
        if (poll(&p, 1, 10000) != 1) return std::string("(none)");
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    };
    std::string config = "[mqtt]\nenabled = false\n";
    Karveld d(write_file("k.toml", config), {}, "", {"NOTIFY_SOCKET=" + path});
    ASSERT_TRUE(d.ready()) << d.output();
    EXPECT_EQ(next(), "READY=1");
    ASSERT_TRUE(d.reload(config));
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1");
    d.signal(SIGTERM);
    EXPECT_EQ(next(), "STOPPING=1");
    EXPECT_EQ(d.wait(), 0);
    close(fd);
}

// state_dir must take the daemon's writes: a read-only one is exit 2 with
// its line at --check-config (and so at start), and a state file that
// can't be opened is exit 2 with the same line at start, before anything ran.
TEST_F(DaemonCli, AStateDirThatCantBeWrittenIsExit2WithItsLine) {
    std::string ro = dir() + "/ro", path = write_file("ro.toml", "[daemon]\nstate_dir = \"" + ro + "\"\n");
    std::filesystem::create_directories(ro);
    LoggedProcess check(
        {"unshare", "-m", "sh", "-c",
         "mount -t tmpfs -o ro tmpfs " + ro + " && exec " KARVELD_PATH " --check-config --config " + path});
    EXPECT_EQ(check.wait(30000), 2) << check.output();
    EXPECT_NE(check.output().find(path + ":2: state_dir " + ro + ": not writable"), std::string::npos)
        << check.output();

    std::string bad = dir() + "/bad";
    std::filesystem::create_directories(bad);
    write_file("bad/state.db", std::string(4096, 'x'));
    path = write_file("bad.toml", "[daemon]\nid = \"x\"\nstate_dir = \"" + bad + "\"\n[mqtt]\nenabled = false\n");
    EXPECT_EQ(run_karveld({"--check-config", "--config", path}).status, 0);
    KarveldRun r = run_karveld({"--config", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find(path + ":3: state_dir " + bad + ": cannot open"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("not a database"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("started"), std::string::npos) << r.output;
}
