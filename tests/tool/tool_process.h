// The karvel tool as a child process of a test: standard output and
// error read through pipes (or standard error through a terminal), lines
// waited for with a bound, the process stopped by its PID.
#ifndef KARVEL_TESTS_TOOL_PROCESS_H
#define KARVEL_TESTS_TOOL_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

class ToolProcess {
public:
    enum class Stderr { pipe, terminal };

    explicit ToolProcess(std::vector<std::string> args, Stderr err = Stderr::pipe) {
        args.insert(args.begin(), KARVEL_TOOL_PATH);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int out[2], err_pipe[2] = {-1, -1}, terminal = -1;
        if (pipe2(out, O_CLOEXEC)) return;
        if (err == Stderr::terminal) {
            if (openpty(&err_, &terminal, nullptr, nullptr, nullptr)) return;
            fcntl(err_, F_SETFD, FD_CLOEXEC);
            fcntl(terminal, F_SETFD, FD_CLOEXEC);
        } else {
            if (pipe2(err_pipe, O_CLOEXEC)) return;
            err_ = err_pipe[0];
            terminal = err_pipe[1];
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, terminal, 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(terminal);
        out_ = out[0];
    }
    ~ToolProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output, or "" at its end or after ms.
    std::string line(int ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl = out_text_.find('\n');
            if (nl != std::string::npos) {
                std::string l = out_text_.substr(0, nl);
                out_text_.erase(0, nl + 1);
                return l;
            }
            if (!read_some(out_, &out_text_, deadline)) return "";
        }
    }

    // Waits until standard error holds text (false after ms).
    bool error_shows(const std::string &text, int ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (err_text_.find(text) == std::string::npos)
            if (!read_some(err_, &err_text_, deadline)) return false;
        return true;
    }

    // Reads both streams to their end and returns the exit status.
    int finish() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out_ >= 0 && read_some(out_, &out_text_, deadline)) {
        }
        while (read_some(err_, &err_text_, deadline)) {
        }
        return wait();
    }

    // Stops reading standard output, as a reader that goes away does.
    void close_output() {
        close(out_);
        out_ = -1;
    }

    const std::string &out() const { return out_text_; }
    const std::string &err() const { return err_text_; }

private:
    // False at the end of the stream (a terminal reports EIO) or the deadline.
    static bool read_some(int fd, std::string *into, std::chrono::steady_clock::time_point deadline) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into->append(buf, (size_t)n);
        return true;
    }
    int wait() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

// Runs the tool to its end.
struct ToolRun {
    int status;
    std::string out, err;
};

inline ToolRun run_tool(const std::vector<std::string> &args) {
    ToolProcess p(args);
    int status = p.finish();
    return {status, p.out(), p.err()};
}

#endif
