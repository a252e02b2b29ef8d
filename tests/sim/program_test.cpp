// karvel-sim as a user runs it: the ready line first, a line per
// connection, commands on standard input, clear failures for bad options
// and unbindable addresses, and a clean stop on quit, end of input or a
// signal. Processes are waited for by their output and stopped by PID.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "raw_client.h"
#include "sequences.h"
#include "testnet.h"
#include "unit.h"

extern char **environ;

namespace {

class Sim {
public:
    explicit Sim(std::vector<std::string> args) {
        args.insert(args.begin(), KARVEL_SIM_PATH);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Sim() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) close(fd);
    }
    void send(const std::string &text) { EXPECT_EQ(write(in_, text.data(), text.size()), (ssize_t)text.size()); }
    void end_input() {
        close(in_);
        in_ = -1;
    }
    // The next line of standard output, or "" at its end or after ms.
    std::string line(int ms = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return l;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return "";
            char buf[512];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            buffered_.append(buf, (size_t)n);
        }
    }
    // The first line that contains text, or "".
    std::string line_with(const std::string &text) {
        for (std::string l = line(); !l.empty(); l = line())
            if (l.find(text) != std::string::npos) return l;
        return "";
    }
    std::string error_output() { return drain(err_); }
    std::string rest() { return buffered_ + drain(out_); }
    static std::string drain(int fd) {
        std::string all;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, (size_t)n);
        return all;
    }
    int wait() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buffered_;
};

TEST(Program, HelpDocumentsEveryOption) {
    Sim sim({"--help"});
    EXPECT_EQ(sim.wait(), 0);
    std::string all = sim.rest();
    for (const char *opt : {"--unit", "--stdin-control", "--quiet", "--mac", "--netns", "--mask", "--data-port", "--kinds",
                            "--nibble", "--inputs", "--outputs", "--pin-port", "--name", "--no-discovery",
                            "--no-setup", "--fault", "--fault-next", "--discovery-fault", "--probe", "--setup-fault"})
        EXPECT_NE(all.find(opt), std::string::npos) << opt;
}

TEST(Program, BadOptionsExitWithAMessage) {
    std::vector<std::vector<std::string>> cases = {
        {}, {"--unit"}, {"--unit", "300.1.1.1"}, {"--mac", "00-20-4A-E0-57-57"}, {"--unit", "127.0.0.1", "--kinds", "2"},
        {"--unit", "127.0.0.1", "--mac", "00-20-4a"}, {"--unit", "127.0.0.1", "--fault", "stall"},
        {"--unit", "127.0.0.1", "--bogus"}, {"--unit", "127.0.0.1", "--inputs", "128"}};
    for (const auto &args : cases) {
        Sim sim(args);
        EXPECT_EQ(sim.wait(), 2) << testing::PrintToString(args);
        EXPECT_NE(sim.error_output().find("karvel-sim: "), std::string::npos);
    }
    Sim unbindable({"--unit", "10.9.9.9"});
    EXPECT_EQ(unbindable.wait(), 1);
    EXPECT_NE(unbindable.error_output().find("10.9.9.9"), std::string::npos);
}

TEST(Program, ControlOnStandardInput) {
    Sim sim({"--stdin-control", "--unit", "127.0.0.1", "--kinds", "3", "--unit", "127.0.0.2", "--pin-port", "0"});
    std::string ready = sim.line();
    EXPECT_EQ(ready.rfind("ready: 127.0.0.1 00-20-4A-E0-57-57 pin port 30704; 127.0.0.2", 0), 0u) << ready;
    sim.send("inputs 0x05\n");
    EXPECT_NE(sim.line().find("inputs 0x05"), std::string::npos);
    sim.send("outputs 200\n");
    EXPECT_EQ(sim.line().rfind("error: ", 0), 0u);
    sim.send("127.0.0.2 nibble 8\n");
    EXPECT_NE(sim.line().find("127.0.0.2 00-20-4A-E0-57-57: inputs 0x00, outputs 0x00, status nibble 8 (code 31)"),
              std::string::npos);

    RawClient c("127.0.0.1", karvel_sim::PIN_PORT);
    ASSERT_TRUE(c.send_bytes(scan_sequence(0x60, true)));
    std::vector<uint8_t> replies = c.read_until(100);
    c.finish();
    EXPECT_EQ(scan_data(replies), 0x05);
    std::string l = sim.line_with("pin connection");
    EXPECT_NE(l.find("20 records, 100 bytes back, outputs latched 0x60, inputs reported 0x05, status nibble 12"),
              std::string::npos)
        << l;
    sim.end_input();
    EXPECT_NE(sim.line_with("stopping").find("end of input"), std::string::npos);
    EXPECT_EQ(sim.wait(), 3); // the malformed command shows in the exit status
}

TEST(Program, StopsOnASignalAndIgnoresTheEndOfInput) {
    Sim sim({"--unit", "127.0.0.1"});
    ASSERT_EQ(sim.line().rfind("ready:", 0), 0u);
    sim.end_input(); // the program runs on
    RawClient c("127.0.0.1", karvel_sim::PIN_PORT);
    EXPECT_TRUE(c.ok());
    c.finish();
    EXPECT_FALSE(sim.line_with("pin connection").empty());
    kill(sim.pid(), SIGTERM);
    EXPECT_NE(sim.line_with("stopping").find("SIGTERM"), std::string::npos);
    EXPECT_EQ(sim.wait(), 0);
}

TEST(Program, UnitInATestNetwork) {
    karvel_sim::TestNet net;
    int n = net.add_network("192.168.1.1/24");
    std::string ns = net.add_unit(n, "192.168.1.10", "00:20:4A:E0:57:57");
    ASSERT_FALSE(ns.empty()) << net.last_error();
    Sim sim({"--unit", "192.168.1.10", "--netns", ns, "--fault-next", "segments=40/45", "--stdin-control"});
    ASSERT_NE(sim.line().find("netns " + ns), std::string::npos);
    RawClient c("192.168.1.10", karvel_sim::PIN_PORT);
    ASSERT_TRUE(c.send_bytes(output_sequence(0x55, true)));
    EXPECT_EQ(c.read_once(3000).size(), 40u);
    EXPECT_EQ(c.read_once(3000).size(), 45u);
    c.finish();
    EXPECT_NE(sim.line_with("pin connection from 192.168.1.1:").find("outputs latched 0x55"), std::string::npos);
    sim.send("quit\n");
    EXPECT_EQ(sim.wait(), 0);
}

} // namespace
