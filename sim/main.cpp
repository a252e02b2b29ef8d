// karvel-sim: simulated Pelmo units for people and scripts. Options give
// each unit its address, board and faults; commands on standard input
// change them while it runs; standard output says what happens.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "net.h"
#include "options.h"
#include "unit.h"

using namespace karvel_sim;

namespace {

// Every unit of the command line, started with its faults, and the ready
// line that names them; false and a message when one cannot start.
bool start_units(Config &config, std::vector<std::unique_ptr<Unit>> *units, std::string *ready, std::string *error) {
    *ready = "ready:";
    for (UnitOptions &options : config.units) {
        if (!config.quiet) options.cfg.log = unit_says;
        units->emplace_back(new Unit(options.cfg));
        Unit &u = *units->back();
        if (options.pin_fault_set) u.set_pin_fault(options.pin_fault, Scope::all);
        if (options.disc_fault_set) u.set_discovery_fault(options.disc_fault, Scope::all);
        if (options.setup_fault_set) u.set_setup_fault(options.setup_fault, Scope::all);
        u.set_probe(options.probe);
        std::string why;
        if (!u.start(&why)) {
            *error = "unit " + options.cfg.ip + ": " + why;
            return false;
        }
        if (options.pin_next_set) u.set_pin_fault(options.pin_next, Scope::next);
        UnitState s = u.state();
        int port = u.pin_port();
        *ready += " " + s.ip + " " + s.mac + " pin port " + (port > 0 ? std::to_string(port) : "none") +
                  (options.cfg.netns.empty() ? "" : " netns " + options.cfg.netns) + ";";
    }
    ready->pop_back();
    return true;
}

// Commands from standard input until quit, a stop signal on sig_fd or,
// with --stdin-control, the end of input.
void serve_commands(const Config &config, std::vector<std::unique_ptr<Unit>> &units, int sig_fd) {
    bool input_open = true;
    std::string pending;
    for (;;) {
        pollfd p[2] = {{sig_fd, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents) {
            signalfd_siginfo info;
            if (read(sig_fd, &info, sizeof info) > 0)
                say(std::string("stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
            return;
        }
        if (!p[1].revents) continue;
        char buf[1024];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            input_open = false;
            if (config.stdin_control) {
                say("stopping at the end of input");
                return;
            }
            continue;
        }
        pending.append(buf, (size_t)n);
        size_t nl;
        bool quit = false;
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            quit = !run_command_line(line, units);
        }
        if (pending.size() > 4096) {
            say_error("command line too long");
            pending.clear();
        }
        if (quit) {
            say("stopping on quit");
            return;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    Config config;
    std::string error;
    if (!parse_config(argc, argv, &config, &error)) {
        fprintf(stderr, "karvel-sim: %s\n", error.c_str());
        return 2;
    }
    if (config.help) {
        print_help(stdout);
        return 0;
    }
    if (config.version) {
        printf("karvel-sim %s\n", KARVEL_SIM_VERSION);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); // before any thread: all inherit it
    int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    std::vector<std::unique_ptr<Unit>> units;
    std::string ready;
    if (!start_units(config, &units, &ready, &error)) {
        fprintf(stderr, "karvel-sim: %s\n", error.c_str());
        return 1;
    }
    say_ready(ready);
    serve_commands(config, units, sig_fd);
    units.clear();
    return command_error_seen() ? 3 : 0;
}
