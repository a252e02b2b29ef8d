// What the daemon's tests stand on: simulated units in a private test
// network, a real mosquitto broker on a port of its own, and the karveld
// binary started with a configuration file. Every process starts with a
// readiness signal (a line it prints) and is stopped by its PID.
//
//   class MyTest : public DaemonFixture {};
//   TEST_F(MyTest, Example) {
//       auto &unit = add_unit("192.168.50.10");          // a relay unit
//       Broker &broker = start_broker();
//       Karveld &daemon = start_daemon(mqtt_section() + unit_section("hall", "192.168.50.10"));
//       ASSERT_TRUE(daemon.wait_for("started"));
//       ...
//   }
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testnet.h"
#include "unit.h"

extern char **environ;

// A program whose standard output and error are read into one text by a
// thread of its own, so a chatty program never blocks on a full pipe.
class LoggedProcess {
public:
    // netns: run inside that namespace (through `ip netns exec`, which
    // becomes the program, so pid() is the program's).
    LoggedProcess(std::vector<std::string> argv, const std::string &netns = "") {
        if (!netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
        std::vector<char *> args;
        for (std::string &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        fd_ = out[0];
        reader_ = std::thread([this] { read_all(); });
    }
    ~LoggedProcess() {
        kill_now();
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    LoggedProcess(const LoggedProcess &) = delete;
    LoggedProcess &operator=(const LoggedProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Waits until the output holds text after position `from` (see size()).
    bool wait_for(const std::string &text, int ms = 10000, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return output_.find(text, from) != std::string::npos; });
    }
    // How often text occurs in the output so far.
    int count(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) n++;
        return n;
    }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_.size();
    }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // SIGTERM, then its exit status (128 + signal when a signal ended it);
    // SIGKILL after ms.
    int stop(int ms = 10000) {
        signal(SIGTERM);
        return wait(ms);
    }
    void kill_now() {
        signal(SIGKILL);
        wait(10000);
    }
    // Its exit status once it ends, or -1 when it runs on after ms (then killed).
    int wait(int ms = 10000) {
        if (pid_ <= 0) return status_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int st = 0;
        pid_t r;
        while ((r = waitpid(pid_, &st, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                pid_ = -1;
                return status_ = -1;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(5));  // wakes early on output
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    void read_all() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buf, static_cast<size_t>(n));
            changed_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
};

// Debian's mosquitto, on address:port, ready once it says it runs.
class Broker {
public:
    // extra: more lines of mosquitto.conf (a bridge, say).
    Broker(const std::string &dir, const std::string &name, const std::string &address, int port,
           const std::string &extra = "", const std::string &netns = "")
        : conf_(dir + "/" + name + ".conf"), address_(address), port_(port), netns_(netns) {
        std::ofstream(conf_) << "listener " << port << " " << address << "\n"
                             << "allow_anonymous true\n"
                             << "persistence false\n"
                             << "log_dest stderr\n"
                             << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                             << "log_timestamp false\n"
                             << extra;
        start();
    }
    bool start() {
        process_ = std::make_unique<LoggedProcess>(std::vector<std::string>{"mosquitto", "-c", conf_}, netns_);
        return ready_ = process_->wait_for(" running");
    }
    // Ends it by its PID (SIGTERM); start() brings it back on the same port.
    void stop() { process_->stop(); }
    void kill_now() { process_->kill_now(); }

    bool ready() const { return ready_; }
    int port() const { return port_; }
    const std::string &address() const { return address_; }
    std::string url() const { return "mqtt://" + address_ + ":" + std::to_string(port_); }
    LoggedProcess &process() { return *process_; }

private:
    std::string conf_, address_;
    int port_;
    std::string netns_;
    bool ready_ = false;
    std::unique_ptr<LoggedProcess> process_;
};

// The karveld binary with a configuration file; its log is its output.
class Karveld : public LoggedProcess {
public:
    Karveld(const std::string &config_path, const std::vector<std::string> &more = {},
            const std::string &netns = "")
        : LoggedProcess(args(config_path, more), netns), config_path_(config_path) {}

    // True once it logged that it started (its rooms are running).
    bool ready(int ms = 10000) { return wait_for("started as", ms); }
    // Writes a new configuration and sends SIGHUP; true once it reloaded.
    bool reload(const std::string &config_text) {
        std::ofstream(config_path_) << config_text;
        size_t from = size();
        signal(SIGHUP);
        return wait_for("reload", 10000, from);
    }

private:
    static std::vector<std::string> args(const std::string &path, const std::vector<std::string> &more) {
        std::vector<std::string> a{KARVELD_PATH, "--config", path};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::string config_path_;
};

// Runs karveld with args to its end: its exit status and its output.
struct KarveldRun {
    int status;
    std::string output;
};
inline KarveldRun run_karveld(const std::vector<std::string> &args) {
    std::vector<std::string> a{KARVELD_PATH};
    a.insert(a.end(), args.begin(), args.end());
    LoggedProcess p(a);
    int status = p.wait(30000);
    return {status, p.output()};
}

// One test's world: a directory of its own, one test network for units
// (192.168.50.0/24 with the host at .1), a broker and the daemon on demand.
class DaemonFixture : public testing::Test {
protected:
    DaemonFixture() {
        char tmpl[] = "/tmp/karveld-test-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        network_ = net_.add_network("192.168.50.1/24");
    }
    ~DaemonFixture() override {
        daemon_.reset();
        brokers_.clear();
        units_.clear();
        if (dir_ != "/tmp") std::filesystem::remove_all(dir_);
    }

    // A simulated unit at ip (on 192.168.50.0/24), relays on every channel
    // unless photocouplers says otherwise (0, 1, 3, 5, 7 as karvel-sim's --kinds).
    karvel_sim::Unit &add_unit(const std::string &ip, int photocouplers = 0, const std::string &mac = "") {
        karvel_sim::UnitConfig c;
        c.ip = ip;
        c.mac = mac.empty() ? mac_for(ip) : mac;
        c.photocouplers = photocouplers;
        std::string error;
        units_.push_back(karvel_sim::start_unit(net_, network_, c, &error));
        EXPECT_TRUE(units_.back()) << error;
        return *units_.back();
    }

    // A broker on 127.0.0.1:port (each test runs in a network of its own).
    Broker &start_broker(int port = 1883, const std::string &extra = "") {
        brokers_.push_back(std::make_unique<Broker>(dir_, "broker" + std::to_string(brokers_.size()),
                                                    "127.0.0.1", port, extra));
        EXPECT_TRUE(brokers_.back()->ready()) << brokers_.back()->process().output();
        return *brokers_.back();
    }

    // The daemon with this configuration, ready (or the test fails).
    Karveld &start_daemon(const std::string &config_text, const std::vector<std::string> &more = {}) {
        std::string path = write_file("karveld.toml", config_text);
        daemon_ = std::make_unique<Karveld>(path, more);
        EXPECT_TRUE(daemon_->ready()) << daemon_->output();
        return *daemon_;
    }
    Karveld &daemon() { return *daemon_; }

    // [daemon] and [mqtt] for the broker at url (the first one's by default).
    std::string mqtt_section(const std::string &id = "test", std::string url = "", const std::string &more = "") {
        if (url.empty()) url = brokers_.empty() ? "mqtt://127.0.0.1:1883" : brokers_.front()->url();
        return "[daemon]\nid = \"" + id + "\"\n\n[mqtt]\nurl = \"" + url + "\"\n" + more + "\n";
    }
    // A [[unit]] table; more: further lines ("poll_ms = 50\n").
    static std::string unit_section(const std::string &id, const std::string &ip, const std::string &more = "") {
        return "[[unit]]\nid = \"" + id + "\"\nip = \"" + ip + "\"\npoll_ms = 50\n" + more + "\n";
    }

    std::string write_file(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    const std::string &dir() const { return dir_; }
    karvel_sim::TestNet &net() { return net_; }

    // 00-20-4A-00-xx-yy from the last two bytes of ip.
    static std::string mac_for(const std::string &ip) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        char mac[20];
        snprintf(mac, sizeof mac, "00-20-4A-00-%02X-%02X", c & 0xff, d & 0xff);
        return mac;
    }

private:
    std::string dir_;
    karvel_sim::TestNet net_;
    int network_ = -1;
    std::vector<std::unique_ptr<karvel_sim::Unit>> units_;
    std::vector<std::unique_ptr<Broker>> brokers_;
    std::unique_ptr<Karveld> daemon_;
};
