#include "options.h"

#include <string.h>

#include <type_traits>

#include "fault_text.h"
#include "net.h"
#include "number_text.h"

namespace karvel_sim {

namespace {

// One unit option: a flag (no value), a number within [lo, hi] given to
// set_number, or a text given to set_text. A setter is false for a value it
// does not take; set_text may say why.
struct UnitOption {
    const char *name;
    const char *value; // the value's name in the help; nullptr for a flag
    long lo, hi;
    bool (*set_number)(UnitOptions &u, long n);
    bool (*set_text)(UnitOptions &u, const std::string &v, std::string *why);
    const char *help; // lines joined by '\n'
};

// A number option that sets a field of the unit's config as it is.
template <auto Field> bool set_field(UnitOptions &u, long n) {
    using Type = std::remove_reference_t<decltype(u.cfg.*Field)>;
    u.cfg.*Field = static_cast<Type>(n);
    return true;
}

bool set_pin_fault(PinFault *fault, bool *set, const std::string &v, std::string *why) {
    *set = parse_pin_fault(v, fault, why);
    return *set;
}

const UnitOption UNIT_OPTIONS[] = {
    {"--mac", "MAC", 0, 0, nullptr,
     [](UnitOptions &u, const std::string &v, std::string *) {
         uint8_t mac[6];
         if (!parse_mac(v, mac)) return false;
         u.cfg.mac = v;
         return true;
     },
     "hardware address, six hex pairs joined by - or :\n(default 00-20-4A-E0-57-57)"},
    {"--netns", "NAME", 0, 0, nullptr,
     [](UnitOptions &u, const std::string &v, std::string *) {
         if (v.empty() || v.find('/') != std::string::npos) return false;
         u.cfg.netns = v;
         return true;
     },
     "serve inside network namespace NAME (/run/netns/NAME)"},
    {"--mask", "BITS", 0, 32, set_field<&UnitConfig::mask_bits>, nullptr,
     "netmask setting 0-32 (default: the interface's prefix)"},
    {"--data-port", "N", 0, 65535, set_field<&UnitConfig::data_port>, nullptr, "data port setting (default 10001)"},
    {"--photocouplers", "K", 0, 7,
     [](UnitOptions &u, long n) {
         if (nibble_for_photocouplers((int)n) < 0) return false;
         u.cfg.photocouplers = (int)n;
         return true;
     },
     nullptr,
     "photocoupler channels: 0, 1, 3, 5 or 7, giving the\nstatus codes 0, 1, 7, 31, 127 (default 0: all relays)"},
    {"--nibble", "N", 0, 15, set_field<&UnitConfig::status_nibble>, nullptr,
     "raw status nibble 0-15 instead of --photocouplers"},
    {"--inputs", "V", 0, 127, set_field<&UnitConfig::inputs>, nullptr, "input levels, 0-127 (0x.. for hexadecimal)"},
    {"--outputs", "V", 0, 127, set_field<&UnitConfig::outputs>, nullptr, "latched relay outputs at start, 0-127"},
    {"--pin-port", "N", 0, 65535, set_field<&UnitConfig::pin_port>, nullptr,
     "pin-control port (default 30704; 0 = any free port)"},
    {"--name", "TEXT", 0, 0, nullptr,
     [](UnitOptions &u, const std::string &v, std::string *) {
         if (v.empty()) return false;
         u.cfg.name = v;
         return true;
     },
     "label of the unit's output lines (default its IP)"},
    {"--no-discovery", nullptr, 0, 0, nullptr,
     [](UnitOptions &u, const std::string &, std::string *) {
         u.cfg.discovery = false;
         return true;
     },
     "no UDP 30718"},
    {"--no-setup", nullptr, 0, 0, nullptr,
     [](UnitOptions &u, const std::string &, std::string *) {
         u.cfg.setup = false;
         return true;
     },
     "no TCP 9999"},
    {"--fault", "FAULT", 0, 0, nullptr,
     [](UnitOptions &u, const std::string &v, std::string *why) {
         return set_pin_fault(&u.pin_fault, &u.pin_fault_set, v, why);
     },
     "pin-port fault for every connection"},
    {"--fault-next", "FAULT", 0, 0, nullptr,
     [](UnitOptions &u, const std::string &v, std::string *why) {
         return set_pin_fault(&u.pin_next, &u.pin_next_set, v, why);
     },
     "pin-port fault for the next connection only"},
    {"--discovery-fault", "FAULT", 0, 0, nullptr,
     [](UnitOptions &u, const std::string &v, std::string *why) {
         return u.disc_fault_set = parse_discovery_fault(v, &u.disc_fault, why);
     },
     "discovery fault for every query"},
    {"--probe", "MODE", 0, 0, nullptr,
     [](UnitOptions &u, const std::string &v, std::string *) { return parse_probe(v, &u.probe); },
     "port 1: refuse (default), accept, silent"},
    {"--setup-fault", "FAULT", 0, 0, nullptr,
     [](UnitOptions &u, const std::string &v, std::string *why) {
         return u.setup_fault_set = parse_setup_fault(v, &u.setup_fault, why);
     },
     "setup-port fault for every connection"},
};

const UnitOption *find_unit_option(std::string name) {
    if (name == "--kinds") name = "--photocouplers"; // its first name, still in scripts; not shown
    for (const UnitOption &o : UNIT_OPTIONS)
        if (name == o.name) return &o;
    return nullptr;
}

// "  --name VALUE" and the help beside it from column 25, as the program
// options above them are laid out.
std::string unit_options_help() {
    std::string text;
    for (const UnitOption &o : UNIT_OPTIONS) {
        std::string head = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
        head.resize(head.size() < 24 ? 24 : head.size(), ' ');
        text += head + " ";
        for (const char *c = o.help; *c; c++) text += *c == '\n' ? "\n" + std::string(25, ' ') : std::string(1, *c);
        text += "\n";
    }
    return text;
}

// The value of the option at argv[*i], which moves on to it.
bool take_value(int argc, char **argv, int *i, std::string *value, std::string *error) {
    if (*i + 1 >= argc) {
        *error = std::string(argv[*i]) + " needs a value";
        return false;
    }
    *value = argv[++*i];
    return true;
}

bool parse_unit_option(const UnitOption &o, int argc, char **argv, int *i, UnitOptions *u, std::string *error) {
    std::string v, why;
    if (o.value && !take_value(argc, argv, i, &v, error)) return false;
    long n = 0;
    bool ok =
        o.set_number ? karvel_text::parse_number(v, o.lo, o.hi, &n) && o.set_number(*u, n) : o.set_text(*u, v, &why);
    if (ok) return true;
    if (!why.empty()) *error = std::string(o.name) + ": " + why;
    else *error = "bad value \"" + v + "\" for " + o.name + " (see --help)";
    return false;
}

} // namespace

bool parse_config(int argc, char **argv, Config *config, std::string *error) {
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i], v;
        if (opt == "--help" || opt == "-h") {
            config->help = true;
            return true;
        }
        if (opt == "--version") {
            config->version = true;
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
            if (!take_value(argc, argv, &i, &v, error)) return false;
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
        const UnitOption *o = find_unit_option(opt);
        if (!o) {
            *error = "unknown option " + opt + " (see --help)";
            return false;
        }
        if (config->units.empty()) {
            *error = opt + " before any --unit (unit options follow the --unit they belong to)";
            return false;
        }
        if (!parse_unit_option(*o, argc, argv, &i, &config->units.back(), error)) return false;
    }
    if (!config->help && config->units.empty()) {
        *error = "no unit given: use --unit IP (see --help)";
        return false;
    }
    return true;
}

void print_help(FILE *out) {
    fputs("Usage: karvel-sim [--stdin-control] [--quiet] --unit IP [UNIT OPTIONS] [--unit IP [UNIT OPTIONS]]...\n"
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
          "  --version              the program's version\n"
          "\n"
          "Unit options:\n",
          out);
    fputs(unit_options_help().c_str(), out);
    fputs("\n"
          "FAULT, items joined by commas:\n"
          "  pin port:   silent | stall=N | close=N | segments=A/B/... | gap=MS |\n"
          "              surplus=K | delay=MS | no-listener | none\n"
          "              (stall/close after N reply bytes; segments: reply pieces of\n"
          "              these sizes, gap MS apart; surplus: K extra bytes; delay: MS\n"
          "              before each reply batch)\n"
          "  discovery:  silent | length=L | other-first[=MAC] | none\n"
          "  setup port: close-after=N (lines) | no-listener | none\n"
          "\n"
          "Numbers are decimal, or hexadecimal after 0x; nothing else (no sign, no\n"
          "space), as the karvel tool takes them.\n"
          "\n"
          "Standard output: a line \"ready: ...\" once every unit listens (the first\n"
          "line), then a line per connection, query and dialogue: outputs latched,\n"
          "inputs reported, settings applied or why a dialogue was rejected. Read it\n"
          "or send it to a file: a unit waits while a pipe nobody reads is full.\n"
          "\n"
          "Commands on standard input, one per line, for the first unit or for the\n"
          "unit named first by its current IP address (or * for all):\n"
          "  inputs V | outputs V | photocouplers K | nibble N\n"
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

} // namespace karvel_sim
