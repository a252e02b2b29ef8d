// One of our programs as a child process of a test: standard input a pipe
// or /dev/null, standard output and error read through pipes (or standard
// error through a terminal), lines waited for with a bound, the process
// stopped by its PID and killed if the test ends first.
#ifndef KARVEL_TESTS_CHILD_PROCESS_H
#define KARVEL_TESTS_CHILD_PROCESS_H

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

class ChildProcess {
public:
    enum class Stdin { null, pipe };
    enum class Stderr { pipe, terminal };

    ChildProcess(const char *program, std::vector<std::string> args, Stdin in = Stdin::null,
                 Stderr err = Stderr::pipe) {
        args.insert(args.begin(), program);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int input[2] = {-1, -1}, out[2], err_pipe[2], terminal = -1;
        if (in == Stdin::pipe && pipe2(input, O_CLOEXEC)) return;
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
        if (in == Stdin::pipe) posix_spawn_file_actions_adddup2(&fa, input[0], 0);
        else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, terminal, 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (input[0] >= 0) close(input[0]);
        close(out[1]);
        close(terminal);
        in_ = input[1];
        out_ = out[0];
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) close(fd);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }

    // Writes to standard input (Stdin::pipe); false if not all of it went.
    bool send(const std::string &text) { return write(in_, text.data(), text.size()) == (ssize_t)text.size(); }
    // Closes standard input, as the end of a file does.
    void end_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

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

    // The next line that contains text, or "".
    std::string line_with(const std::string &text) {
        for (std::string l = line(); !l.empty(); l = line())
            if (l.find(text) != std::string::npos) return l;
        return "";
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

    // Standard output not yet taken by line(), and standard error read so far.
    const std::string &out() const { return out_text_; }
    const std::string &err() const { return err_text_; }

private:
    // False at the end of the stream (a terminal reports EIO) or the deadline.
    static bool read_some(int fd, std::string *into, std::chrono::steady_clock::time_point deadline) {
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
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
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

#endif
