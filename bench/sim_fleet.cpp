#include "sim_fleet.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "bench_common.h"

extern char **environ;

namespace bench {

namespace {

// The first line of fd within the bound, or "" when it ends or time runs out.
std::string first_line(int fd, int timeout_ms) {
    std::string line;
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) return "";
        line.append(buf, (size_t)got);
        size_t nl = line.find('\n');
        if (nl != std::string::npos) return line.substr(0, nl);
    }
}

// A number field of /proc/PID/status ("VmRSS", "Threads"), or 0.
long status_field(pid_t pid, const char *name) {
    std::string path = "/proc/" + std::to_string(pid) + "/status", format = std::string(name) + ": %ld";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    long value = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, format.c_str(), &value) == 1) break;
    fclose(f);
    return value;
}

} // namespace

SimFleet::~SimFleet() { stop(); }

bool SimFleet::start(const std::string &program, const std::vector<SimUnit> &units, int per_process,
                     std::string *error) {
    for (size_t first = 0; first < units.size(); first += (size_t)per_process) {
        std::vector<std::string> args = {program, "--quiet"};
        for (size_t i = first; i < std::min(units.size(), first + (size_t)per_process); i++) {
            args.insert(args.end(), {"--unit", units[i].ip, "--no-discovery", "--no-setup"});
            if (!units[i].fault.empty()) args.insert(args.end(), {"--fault", units[i].fault});
        }
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            *error = std::string("pipe: ") + strerror(errno);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        Child c;
        int rc = posix_spawn(&c.pid, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            *error = program + ": " + strerror(rc);
            return false;
        }
        c.out = out[0];
        children_.push_back(c);
    }
    for (size_t k = 0; k < children_.size(); k++) {
        std::string line = first_line(children_[k].out, 60000);
        if (line.rfind("ready:", 0) != 0) {
            *error = "simulator process " + std::to_string(k + 1) + " of " + std::to_string(children_.size()) +
                     " gave no ready line" + (line.empty() ? "" : ": " + line.substr(0, 200));
            return false;
        }
    }
    return true;
}

void SimFleet::stop() {
    for (Child &c : children_)
        if (c.pid > 0) kill(c.pid, SIGTERM);
    for (Child &c : children_) {
        if (c.pid > 0) {
            int status;
            while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (c.out >= 0) close(c.out);
    }
    children_.clear();
}

long SimFleet::resident_kb() const {
    long sum = 0;
    for (const Child &c : children_) sum += status_field(c.pid, "VmRSS");
    return sum;
}

long SimFleet::threads() const {
    long sum = 0;
    for (const Child &c : children_) sum += status_field(c.pid, "Threads");
    return sum;
}

} // namespace bench
