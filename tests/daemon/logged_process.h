// A program run by a test or a benchmark, its standard output and error
// read into one text by a thread of its own, waited on for a line, and
// stopped by its PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

// A program whose standard output and error are read into one text by a
// thread of its own, so a chatty program never blocks on a full pipe.
class LoggedProcess {
public:
    // netns: run inside that namespace (through `ip netns exec`, which
    // becomes the program, so pid() is the program's).
    // env: more "NAME=value" entries for its environment.
    LoggedProcess(std::vector<std::string> argv, const std::string &netns = "", std::vector<std::string> env = {}) {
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
        std::vector<char *> envp;
        for (char **e = environ; *e; e++) envp.push_back(*e);
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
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
            changed_.wait_for(lock, std::chrono::milliseconds(5)); // wakes early on output
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Its last lines may still be in the pipe: read to its end.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
        return status_;
    }

private:
    void read_all() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                ended_ = true;
                changed_.notify_all();
                break;
            }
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
    bool ended_ = false; // the output reached its end
};
