// karvel-sim: simulated Pelmo units for people and scripts. Options give
// each unit its address, board and faults; commands on standard input
// change them while it runs; standard output says what happens.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "net.h"
#include "unit.h"

using namespace karvel_sim;

namespace {

void print_help(FILE *out) {
    fputs(
        "Usage: karvel-sim [--stdin-control] [--quiet] --unit IP [UNIT OPTIONS] [--unit IP [UNIT OPTIONS]]...\n"
        "\n"
        "Runs simulated Pelmo I/O units that answer like a unit on the pin-control\n"
        "port (TCP 30704), the discovery port (UDP 30718), port 1 (no listener) and\n"
        "the setup port (TCP 9999). Each unit binds only to its own address.\n"
        "\n"
        "  --unit IP              start a unit at IP; the options after it, up to the\n"
        "                         next --unit, are that unit's\n"
        "  --stdin-control        exit when standard input ends (otherwise it runs\n"
        "                         until SIGINT or SIGTERM)\n"
        "  --quiet                print only the ready line and command answers,\n"
        "                         no line per connection\n"
        "  --help                 this text\n"
        "\n"
        "Unit options:\n"
        "  --mac MAC              hardware address, six hex pairs joined by - or :\n"
        "                         (default 00-20-4A-E0-57-57)\n"
        "  --netns NAME           serve inside network namespace NAME (/run/netns/NAME)\n"
        "  --mask BITS            netmask setting 0-32 (default: the interface's prefix)\n"
        "  --data-port N          data port setting (default 10001)\n"
        "  --kinds K              photocoupler channels: 0, 1, 3, 5 or 7, giving the\n"
        "                         status codes 0, 1, 7, 31, 127 (default 0: all relays)\n"
        "  --nibble N             raw status nibble 0-15 instead of --kinds\n"
        "  --inputs V             input levels, 0-127 (0x.. for hexadecimal)\n"
        "  --outputs V            latched relay outputs at start, 0-127\n"
        "  --pin-port N           pin-control port (default 30704; 0 = any free port)\n"
        "  --name TEXT            label of the unit's output lines (default its IP)\n"
        "  --no-discovery         no UDP 30718\n"
        "  --no-setup             no TCP 9999\n"
        "  --fault FAULT          pin-port fault for every connection\n"
        "  --fault-next FAULT     pin-port fault for the next connection only\n"
        "  --discovery-fault FAULT discovery fault for every query\n"
        "  --probe MODE           port 1: refuse (default), accept, silent\n"
        "  --setup-fault FAULT    setup-port fault for every connection\n"
        "\n"
        "FAULT, items joined by commas:\n"
        "  pin port:   silent | stall=N | close=N | segments=A/B/... | gap=MS |\n"
        "              surplus=K | delay=MS | no-listener | none\n"
        "              (stall/close after N reply bytes; segments: reply pieces of\n"
        "              these sizes, gap MS apart; surplus: K extra bytes; delay: MS\n"
        "              before each reply batch)\n"
        "  discovery:  silent | length=L | other-first[=MAC] | none\n"
        "  setup port: close-after=N (lines) | no-listener | none\n"
        "\n"
        "Standard output: a line \"ready: ...\" once every unit listens (the first\n"
        "line), then a line per connection, query and dialogue: outputs latched,\n"
        "inputs reported, settings applied or why a dialogue was rejected. Read it\n"
        "or send it to a file: a unit waits while a pipe nobody reads is full.\n"
        "\n"
        "Commands on standard input, one per line, for the first unit or for the\n"
        "unit named first by its current IP address (or * for all):\n"
        "  inputs V | outputs V | kinds K | nibble N\n"
        "  fault FAULT [next] | discovery-fault FAULT [next] | setup-fault FAULT [next]\n"
        "  probe MODE | show | help | quit\n"
        "A malformed command prints \"error: ...\" on standard output and is ignored;\n"
        "the exit status is then 3.\n"
        "\n"
        "Exit status: 0 after quit, end of input (--stdin-control) or a signal;\n"
        "2 for bad options; 1 when a unit cannot start (an address it can't bind);\n"
        "3 when a command on standard input was malformed.\n",
        out);
}

struct UnitOptions {
    UnitConfig cfg;
    bool pin_fault_set = false, pin_next_set = false, disc_fault_set = false, setup_fault_set = false;
    PinFault pin_fault, pin_next;
    DiscoveryFault disc_fault;
    SetupFault setup_fault;
    Probe probe = Probe::refuse;
};

struct Config {
    std::vector<UnitOptions> units;
    bool stdin_control = false;
    bool quiet = false;
    bool help = false;
};

// Decimal, or hexadecimal after 0x: a leading 0 is no octal prefix.
bool parse_int(const std::string &text, long lo, long hi, long *out) {
    if (text.empty()) return false;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, hex ? 16 : 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

bool parse_pin_fault(const std::string &text, PinFault *f, std::string *error) {
    *f = PinFault();
    for (const std::string &item : split(text, ',')) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        long v = 0;
        bool has = eq != std::string::npos;
        if (key == "silent" && !has) f->silent = true;
        else if (key == "no-listener" && !has) f->no_listener = true;
        else if (key == "none" && !has) *f = PinFault();
        else if (key == "stall" && parse_int(value, 0, 1 << 20, &v)) f->stall_after = (int)v;
        else if (key == "close" && parse_int(value, 0, 1 << 20, &v)) f->close_after = (int)v;
        else if (key == "surplus" && parse_int(value, 0, 1 << 20, &v)) f->surplus = (int)v;
        else if (key == "delay" && parse_int(value, 0, 600000, &v)) f->delay_ms = (int)v;
        else if (key == "gap" && parse_int(value, 0, 600000, &v)) f->segment_gap_ms = (int)v;
        else if (key == "segments" && has) {
            f->segments.clear();
            for (const std::string &s : split(value, '/')) {
                if (!parse_int(s, 1, 1 << 20, &v)) {
                    *error = "bad segment size \"" + s + "\" in \"" + text + "\"";
                    return false;
                }
                f->segments.push_back((int)v);
            }
            if (f->segments.empty()) {
                *error = "segments needs sizes, e.g. segments=40/45";
                return false;
            }
        } else {
            *error = "bad pin-port fault \"" + item + "\" (silent, stall=N, close=N, segments=A/B, gap=MS, "
                     "surplus=K, delay=MS, no-listener, none)";
            return false;
        }
    }
    return true;
}

bool parse_discovery_fault(const std::string &text, DiscoveryFault *f, std::string *error) {
    *f = DiscoveryFault();
    for (const std::string &item : split(text, ',')) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        bool has = eq != std::string::npos;
        long v;
        uint8_t mac[6];
        if (key == "silent" && !has) f->silent = true;
        else if (key == "none" && !has) *f = DiscoveryFault();
        else if (key == "length" && parse_int(value, 0, 1400, &v)) f->length = (int)v;
        else if (key == "other-first" && (!has || parse_mac(value, mac))) {
            f->other_first = true;
            if (has) f->other_mac = value;
        } else {
            *error = "bad discovery fault \"" + item + "\" (silent, length=L, other-first[=MAC], none)";
            return false;
        }
    }
    return true;
}

bool parse_setup_fault(const std::string &text, SetupFault *f, std::string *error) {
    *f = SetupFault();
    for (const std::string &item : split(text, ',')) {
        long v;
        if (item == "no-listener") f->no_listener = true;
        else if (item == "none") *f = SetupFault();
        else if (item.rfind("close-after=", 0) == 0 && parse_int(item.substr(12), 0, 1000, &v))
            f->close_after_lines = (int)v;
        else {
            *error = "bad setup fault \"" + item + "\" (close-after=N, no-listener, none)";
            return false;
        }
    }
    return true;
}

bool parse_probe(const std::string &text, Probe *p) {
    if (text == "refuse") *p = Probe::refuse;
    else if (text == "accept") *p = Probe::accept;
    else if (text == "silent") *p = Probe::silent;
    else return false;
    return true;
}

// The command line into config; false and a message on the first bad option.
bool parse_config(int argc, char **argv, Config *config, std::string *error) {
    auto value = [&](int &i, std::string *out) {
        if (i + 1 >= argc) {
            *error = std::string(argv[i]) + " needs a value";
            return false;
        }
        *out = argv[++i];
        return true;
    };
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i], v;
        long n;
        if (opt == "--help" || opt == "-h") {
            config->help = true;
            return true;
        }
        if (opt == "--stdin-control") {
            config->stdin_control = true;
            continue;
        }
        if (opt == "--quiet") {
            config->quiet = true;
            continue;
        }
        if (opt == "--unit") {
            if (!value(i, &v)) return false;
            uint32_t a;
            if (!parse_ipv4(v, &a)) {
                *error = "--unit: bad IP address \"" + v + "\"";
                return false;
            }
            config->units.emplace_back();
            config->units.back().cfg.ip = v;
            continue;
        }
        if (opt.rfind("--", 0) != 0) {
            *error = "unexpected argument \"" + opt + "\" (see --help)";
            return false;
        }
        if (config->units.empty()) {
            *error = opt + " before any --unit (unit options follow the --unit they belong to)";
            return false;
        }
        UnitOptions &u = config->units.back();
        UnitConfig &c = u.cfg;
        bool flag = opt == "--no-discovery" || opt == "--no-setup";
        if (!flag && !value(i, &v)) return false;
        uint8_t mac[6];
        std::string why;
        if (opt == "--no-discovery") c.discovery = false;
        else if (opt == "--no-setup") c.setup = false;
        else if (opt == "--mac" && parse_mac(v, mac)) c.mac = v;
        else if (opt == "--netns" && !v.empty() && v.find('/') == std::string::npos) c.netns = v;
        else if (opt == "--mask" && parse_int(v, 0, 32, &n)) c.mask_bits = (int)n;
        else if (opt == "--data-port" && parse_int(v, 0, 65535, &n)) c.data_port = (int)n;
        else if (opt == "--kinds" && parse_int(v, 0, 7, &n) && nibble_for_photocouplers((int)n) >= 0)
            c.photocouplers = (int)n;
        else if (opt == "--nibble" && parse_int(v, 0, 15, &n)) c.status_nibble = (int)n;
        else if (opt == "--inputs" && parse_int(v, 0, 127, &n)) c.inputs = (uint8_t)n;
        else if (opt == "--outputs" && parse_int(v, 0, 127, &n)) c.outputs = (uint8_t)n;
        else if (opt == "--pin-port" && parse_int(v, 0, 65535, &n)) c.pin_port = (int)n;
        else if (opt == "--name" && !v.empty()) c.name = v;
        else if (opt == "--probe" && parse_probe(v, &u.probe)) {
        } else if (opt == "--fault" || opt == "--fault-next") {
            PinFault f;
            if (!parse_pin_fault(v, &f, &why)) {
                *error = opt + ": " + why;
                return false;
            }
            if (opt == "--fault") {
                u.pin_fault = f;
                u.pin_fault_set = true;
            } else {
                u.pin_next = f;
                u.pin_next_set = true;
            }
        } else if (opt == "--discovery-fault") {
            if (!parse_discovery_fault(v, &u.disc_fault, &why)) {
                *error = opt + ": " + why;
                return false;
            }
            u.disc_fault_set = true;
        } else if (opt == "--setup-fault") {
            if (!parse_setup_fault(v, &u.setup_fault, &why)) {
                *error = opt + ": " + why;
                return false;
            }
            u.setup_fault_set = true;
        } else if (opt == "--mac" || opt == "--netns" || opt == "--mask" || opt == "--data-port" || opt == "--kinds" ||
                   opt == "--nibble" || opt == "--inputs" || opt == "--outputs" || opt == "--pin-port" ||
                   opt == "--name" || opt == "--probe") {
            *error = "bad value \"" + v + "\" for " + opt + " (see --help)";
            return false;
        } else {
            *error = "unknown option " + opt + " (see --help)";
            return false;
        }
    }
    if (!config->help && config->units.empty()) {
        *error = "no unit given: use --unit IP (see --help)";
        return false;
    }
    return true;
}

std::mutex out_mutex;
bool ready_printed = false;          // out_mutex
std::vector<std::string> early_lines; // logged before the ready line, out_mutex

void say(const std::string &line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// A malformed command is reported at once and ignored, and the program's
// exit status tells a script afterwards that one was met.
bool command_error_seen = false;

void say_error(const std::string &what) {
    command_error_seen = true;
    say("error: " + what);
}

// A unit's log line: held back until the ready line has gone out.
void unit_says(const std::string &line) {
    {
        std::lock_guard<std::mutex> lock(out_mutex);
        if (!ready_printed) {
            early_lines.push_back(line);
            return;
        }
    }
    say(line);
}

void say_ready(const std::string &ready) {
    std::lock_guard<std::mutex> lock(out_mutex);
    ready_printed = true;
    early_lines.insert(early_lines.begin(), ready);
    for (const std::string &l : early_lines) {
        fputs(l.c_str(), stdout);
        fputc('\n', stdout);
    }
    fflush(stdout);
    early_lines.clear();
}

std::string hex2(int v) {
    char t[8];
    snprintf(t, sizeof t, "0x%02X", v & 0xFF);
    return t;
}

std::string describe(const UnitState &s) {
    return s.ip + " " + s.mac + ": inputs " + hex2(s.inputs) + ", outputs " + hex2(s.outputs) + ", status nibble " +
           std::to_string(s.status_nibble) + " (code " + std::to_string(s.status_code) + "), reads " +
           hex2(s.data_bits) + ", mask bits " + std::to_string(s.mask_bits) + ", data port " +
           std::to_string(s.data_port);
}

// One command line; false for quit.
bool run_command_line(const std::string &text, std::vector<std::unique_ptr<Unit>> &units) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) return true;
    std::vector<Unit *> targets = {units[0].get()};
    uint32_t a;
    bool targeted = w[0] == "*" || parse_ipv4(w[0], &a);
    if (targeted) {
        targets.clear();
        for (auto &u : units)
            if (w[0] == "*" || u->ip() == w[0]) targets.push_back(u.get());
        if (targets.empty()) {
            say_error("no unit at " + w[0]);
            return true;
        }
        std::string who = w[0];
        w.erase(w.begin());
        if (w.empty()) {
            say_error("a command must follow " + who);
            return true;
        }
    }
    const std::string &cmd = w[0];
    auto bad = [&](const std::string &why) {
        std::string shown;
        for (unsigned char c : text.substr(0, 80)) shown += c >= 32 && c < 127 ? (char)c : '?';
        say_error(why + " in \"" + shown + "\" (try help)");
        return true;
    };
    long n;
    std::string why;
    Scope scope = w.size() == 3 && w[2] == "next" ? Scope::next : Scope::all;
    bool fault_args = w.size() == 2 || (w.size() == 3 && w[2] == "next");
    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "help") {
        say("commands: [IP|*] inputs V | outputs V | kinds K | nibble N | fault FAULT [next] | "
            "discovery-fault FAULT [next] | setup-fault FAULT [next] | probe refuse|accept|silent | show | quit");
        return true;
    }
    if (cmd == "show" && w.size() == 1) {
        for (auto &u : units)
            if (!targeted || std::find(targets.begin(), targets.end(), u.get()) != targets.end())
                say(describe(u->state()));
        return true;
    }
    if ((cmd == "inputs" || cmd == "outputs") && w.size() == 2) {
        if (!parse_int(w[1], 0, 127, &n)) return bad("value must be 0 to 127");
        for (Unit *u : targets) cmd == "inputs" ? u->set_inputs((uint8_t)n) : u->set_outputs((uint8_t)n);
        for (Unit *u : targets) say(describe(u->state()));
        return true;
    }
    if (cmd == "kinds" && w.size() == 2) {
        if (!parse_int(w[1], 0, 7, &n) || nibble_for_photocouplers((int)n) < 0)
            return bad("photocoupler channels must be 0, 1, 3, 5 or 7");
        for (Unit *u : targets) u->set_photocouplers((int)n);
        for (Unit *u : targets) say(describe(u->state()));
        return true;
    }
    if (cmd == "nibble" && w.size() == 2) {
        if (!parse_int(w[1], 0, 15, &n)) return bad("nibble must be 0 to 15");
        for (Unit *u : targets) u->set_status_nibble((int)n);
        for (Unit *u : targets) say(describe(u->state()));
        return true;
    }
    if (cmd == "probe" && w.size() == 2) {
        Probe p;
        if (!parse_probe(w[1], &p)) return bad("probe mode must be refuse, accept or silent");
        for (Unit *u : targets) u->set_probe(p);
        say("ok");
        return true;
    }
    if (cmd == "fault" && fault_args) {
        PinFault f;
        if (!parse_pin_fault(w[1], &f, &why)) return bad(why);
        for (Unit *u : targets) w[1] == "none" ? u->clear_pin_fault() : u->set_pin_fault(f, scope);
        say("ok");
        return true;
    }
    if (cmd == "discovery-fault" && fault_args) {
        DiscoveryFault f;
        if (!parse_discovery_fault(w[1], &f, &why)) return bad(why);
        for (Unit *u : targets) w[1] == "none" ? u->clear_discovery_fault() : u->set_discovery_fault(f, scope);
        say("ok");
        return true;
    }
    if (cmd == "setup-fault" && fault_args) {
        SetupFault f;
        if (!parse_setup_fault(w[1], &f, &why)) return bad(why);
        for (Unit *u : targets) w[1] == "none" ? u->clear_setup_fault() : u->set_setup_fault(f, scope);
        say("ok");
        return true;
    }
    return bad("unknown command or wrong arguments");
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
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); // before any thread: all inherit it
    int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    std::vector<std::unique_ptr<Unit>> units;
    std::string ready = "ready:";
    for (UnitOptions &options : config.units) {
        if (!config.quiet) options.cfg.log = unit_says;
        units.emplace_back(new Unit(options.cfg));
        Unit &u = *units.back();
        if (options.pin_fault_set) u.set_pin_fault(options.pin_fault, Scope::all);
        if (options.disc_fault_set) u.set_discovery_fault(options.disc_fault, Scope::all);
        if (options.setup_fault_set) u.set_setup_fault(options.setup_fault, Scope::all);
        u.set_probe(options.probe);
        if (!u.start(&error)) {
            fprintf(stderr, "karvel-sim: unit %s: %s\n", options.cfg.ip.c_str(), error.c_str());
            return 1;
        }
        if (options.pin_next_set) u.set_pin_fault(options.pin_next, Scope::next);
        UnitState s = u.state();
        int port = u.pin_port();
        ready += " " + s.ip + " " + s.mac + " pin port " + (port > 0 ? std::to_string(port) : "none") +
                 (options.cfg.netns.empty() ? "" : " netns " + options.cfg.netns) + ";";
    }
    ready.pop_back();
    say_ready(ready);

    bool input_open = true;
    std::string pending;
    for (;;) {
        pollfd p[2] = {{sig_fd, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) {
            signalfd_siginfo info;
            if (read(sig_fd, &info, sizeof info) > 0)
                say(std::string("stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
        if (p[1].revents) {
            char buf[1024];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                input_open = false;
                if (config.stdin_control) {
                    say("stopping at the end of input");
                    break;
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
                break;
            }
        }
    }
    units.clear();
    return command_error_seen ? 3 : 0;
}
