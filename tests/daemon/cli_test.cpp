// karveld's command line: a bad configuration is exit 2 with every error,
// never a half-started daemon; a good one starts and ends at SIGTERM.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "daemon_fixture.h"

// Each test runs karveld as a separate process and judges it from outside by exit status, output
// and, in one case, its messages to systemd. Runs that should end by themselves go through
// run_karveld, which hands back status and output. A daemon that should stay up is started, sent a
// signal and then waited for. Configurations are written to the test's own directory first.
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
    // The word must be missing from the output: the daemon has to give up before it announces its
    // start.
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
    EXPECT_NE(r.output.find("the configuration is good (1 unit)"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    // No unit at all is allowed, and said.
    KarveldRun none = run_karveld({"--check-config", "--config", write_file("none.toml", "[mqtt]\nenabled = false\n")});
    EXPECT_EQ(none.status, 0) << none.output;
    EXPECT_NE(none.output.find("warning: " + dir() + "/none.toml: no [[unit]] table"), std::string::npos)
        << none.output;
    EXPECT_NE(none.output.find("good (0 units)"), std::string::npos) << none.output;
    // The example that the package installs, too.
    KarveldRun example = run_karveld({"--check-config", "--config", KARVELD_EXAMPLE});
    EXPECT_EQ(example.status, 0) << example.output;
}

// The channel behaviours' refusals end the check as any error does, and
// press events on a slow poll are a warning that still passes.
TEST_F(DaemonCli, CheckConfigRefusesChannelsThatContradictAndWarnsOfSlowPresses) {
    const std::string head = "[mqtt]\nenabled = false\n[[unit]]\nid = \"a\"\nip = \"192.168.50.10\"\n";
    std::string path = write_file("bad.toml", head + "interlock = [[4, 5]]\n[unit.channel.5]\ncount = true\n");
    KarveldRun r = run_karveld({"--check-config", "--config", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find(path + ":8: channel 5 of unit a is used as an input"), std::string::npos) << r.output;
    path = write_file("slow.toml", head + "[unit.channel.1]\npress = true\n");
    r = run_karveld({"--check-config", "--config", path});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("warning: " + path + ":3: unit a has press events but poll_ms 200"), std::string::npos)
        << r.output;
}

// What the start would refuse, the check refuses alike: exit 2 and the
// line, before anything starts (systemd does not restart after exit 2).
TEST_F(DaemonCli, TheCheckAndTheStartRefuseTheSameFiles) {
    write_file("token", "control\n");
    write_file("empty", "\n");
    const std::string head = "[mqtt]\nenabled = false\n" + unit_section("a", "192.168.50.10") + "[web]\n";
    struct Case {
        std::string text;
        int line;
        const char *words;
    };
    for (const Case &c : {
             Case{head + "token_file = \"" + dir() + "/missing\"\n", 9, "cannot read token_file"},
             Case{head + "token_file = \"" + dir() + "/empty\"\n", 9, "holds no token"},
             Case{head + "token_file = \"" + dir() + "/token\"\nreadonly_token_file = \"" + dir() + "/token\"\n", 10,
                  "the same token"},
             Case{head + "listen = \"localhost6:8080\"\ntoken_file = \"" + dir() + "/token\"\n", 9, "numeric address"},
             Case{head + "[history]\npath = \"" + dir() + "/no/history.db\"\n", 10, "history path"},
             Case{head + "[modbus]\nlisten = \"no-such-host.invalid:1502\"\n", 10, "does not resolve"},
         }) {
        SCOPED_TRACE(c.text);
        std::string path = write_file("k.toml", c.text);
        std::string where = path + ":" + std::to_string(c.line) + ": ";
        for (bool check : {true, false}) {
            std::vector<std::string> args{"--config", path};
            if (check) args.push_back("--check-config");
            KarveldRun r = run_karveld(args);
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_NE(r.output.find(where), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(c.words), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("started"), std::string::npos) << r.output;
        }
    }
}

// A FIFO opens only once a writer comes: as the file or a token it must be
// refused at once, not wait for ever.
TEST_F(DaemonCli, AFifoIsRefusedWithoutWaiting) {
    std::string fifo = dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string with_token = write_file("k.toml", "[mqtt]\nenabled = false\n[web]\ntoken_file = \"" + fifo + "\"\n");
    for (const std::string &path : {fifo, with_token}) {
        SCOPED_TRACE(path);
        for (bool check : {true, false}) {
            std::vector<std::string> args{"--config", path};
            if (check) args.push_back("--check-config");
            KarveldRun r = run_karveld(args, 10000);
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_NE(r.output.find("not a regular file"), std::string::npos) << r.output;
        }
    }
}

TEST_F(DaemonCli, VersionAndHelp) {
    KarveldRun v = run_karveld({"--version"});
    EXPECT_EQ(v.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(v.output.rfind("karveld ", 0), 0u) << v.output;
    KarveldRun h = run_karveld({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.output.find("--check-config"), std::string::npos);
    // An unknown option ends with the same status as a bad configuration.
    EXPECT_EQ(run_karveld({"--no-such-option"}).status, 2);
}

TEST_F(DaemonCli, SigtermAndSigintEndItCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        Karveld &d = start_daemon("[mqtt]\nenabled = false\n");
        d.signal(sig);
        // Status 0 means that the daemon handled the signal and left by itself; by default either
        // signal would kill the process.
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

// A reload applies at once what it can and names, in one line, each
// changed setting that waits for a restart, at every reload until then; a
// room that does not run names none of its own (here [mqtt]), and a
// default that follows another key changes with it (public_url).
TEST_F(DaemonCli, AReloadNamesTheSettingsThatWaitForARestart) {
    const std::string waits = "warning: changes that take effect when karveld restarts: ";
    auto config = [this](const std::string &id, const std::string &broker, int port, int connections) {
        std::string text = "[daemon]\nid = \"" + id + "\"\n[mqtt]\nenabled = false\nurl = \"mqtt://" + broker +
                           "\"\n[web]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                           "\"\nmax_connections = " + std::to_string(connections) + "\n";
        return id == "a" ? text : text + "[history]\npath = \"" + dir() + "/history.db\"\n";
    };
    Karveld d(write_file("k.toml", config("a", "127.0.0.1", 8080, 5)));
    ASSERT_TRUE(d.ready()) << d.output();
    struct Step {
        std::string text, waiting; // waiting: "" for no such line
        int connections;           // what the web room allows from then on
    } steps[] = {
        {config("b", "127.0.0.2", 8081, 6), "[daemon] id, [web] listen, [web] public_url, [history] enabled", 6},
        {config("b", "127.0.0.2", 8081, 7), "[daemon] id, [web] listen, [web] public_url, [history] enabled", 7},
        {config("a", "127.0.0.2", 8080, 8), "", 8},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.text);
        std::size_t from = d.size();
        ASSERT_TRUE(d.reload(step.text));
        ASSERT_TRUE(d.wait_for("reloaded: ", 10000, from)) << d.output();
        const std::string out = d.output().substr(from);
        const std::size_t at = out.find(waits);
        if (step.waiting.empty()) {
            EXPECT_EQ(at, std::string::npos) << out;
        } else {
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.substr(at + waits.size(), out.find('\n', at) - at - waits.size()), step.waiting) << out;
            EXPECT_EQ(out.find(waits, at + 1), std::string::npos) << out;
        }
        EXPECT_NE(out.find("web: at most " + std::to_string(step.connections) + " connections"), std::string::npos)
            << out;
    }
    EXPECT_EQ(d.stop(), 0) << d.output();
}
