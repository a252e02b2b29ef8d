// karvel: the library's operations from the command line, for scripts,
// test rigs and work without a display. Arguments are checked before the
// library is opened; each command opens it and closes it on every path.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>

#include "args.h"
#include "commands.h"
#include "interrupt.h"

using namespace tool;

namespace {

CLI::Validator number_in(long lo, long hi, const std::string &name) {
    return CLI::Validator([lo, hi](std::string &text) { return check_number(text, lo, hi); }, name);
}

const CLI::Validator IP_ADDRESS([](std::string &text) { return check_ip(text); }, "IP");
const CLI::Validator MAC_ADDRESS([](std::string &text) { return check_mac(text); }, "MAC");

long number(const std::string &text) {
    long value = 0;
    parse_number(text, LONG_MIN, LONG_MAX, &value);
    return value;
}

struct Arguments {
    std::string ip, mac, new_ip, value, bits, count;
    std::string port = "10001", walk_count = "0", interval_s = "0.5", interval_ms = "200";
};

} // namespace

int main(int argc, char **argv) {
    Options options;
    Arguments a;
    CLI::App app("Drives Pelmo network I/O units through the Karvel library.\n"
                 "Exit status: 0 success, 1 the unit or the network operation failed, 2 bad usage\n"
                 "(nothing is sent then), 130 interrupted.",
                 PROGRAM);
    app.require_subcommand(1);
    app.add_flag("--json", options.json, "Print JSON with stable keys (one object per line)");

    auto command = [&](const char *name, const char *about) {
        CLI::App *sub = app.add_subcommand(name, about);
        sub->add_flag("--json", options.json, "Print JSON with stable keys (one object per line)");
        return sub;
    };
    auto ip = [&](CLI::App *sub) { sub->add_option("IP", a.ip, "The unit's IP address")->required()->check(IP_ADDRESS); };
    auto value = [&](CLI::App *sub) {
        sub->add_option("VALUE", a.value, "Output bits 0 to 127 (bit 0 = channel 1), decimal or 0x hexadecimal")
            ->required()
            ->check(number_in(0, 127, "VALUE"));
    };

    CLI::App *version = command("version", "Print the library's version text");
    CLI::App *find = command("find", "Print the IP address of the unit with a hardware address");
    find->add_option("MAC", a.mac, "Hardware address, such as 00-20-4A-E0-57-57")->required()->check(MAC_ADDRESS);
    CLI::App *set_ip = command("set-ip", "Give a unit, named by its hardware address, a new IP address");
    set_ip->add_option("MAC", a.mac, "Hardware address, such as 00-20-4A-E0-57-57")->required()->check(MAC_ADDRESS);
    set_ip->add_option("IP", a.new_ip, "The new IP address")->required()->check(IP_ADDRESS);
    set_ip->add_option("BITS", a.bits, "Netmask bits, 0 to 32")->required()->check(number_in(0, 32, "BITS"));
    set_ip->add_option("--port", a.port, "The unit's data port, 1 to 65535")->capture_default_str()->check(number_in(1, 65535, "N"));
    CLI::App *output = command("output", "Write the seven outputs");
    ip(output);
    value(output);
    CLI::App *input = command("input", "Read the seven channels: kind and level");
    ip(input);
    CLI::App *inout = command("inout", "Write the outputs and read the channels in one exchange");
    ip(inout);
    value(inout);
    CLI::App *raw = command("raw", "Write the outputs and print the unit's reply bytes as a hex dump");
    ip(raw);
    value(raw);
    CLI::App *walk = command("walk", "Walking-bit test: 0, then one bit climbing through the outputs");
    ip(walk);
    walk->add_option("--interval", a.interval_s, "Seconds between steps")->capture_default_str()
        ->check(CLI::Validator([](std::string &t) { return check_seconds(t, 3600); }, "S"));
    walk->add_option("--count", a.walk_count, "Number of steps, 1 to 100000000 (default: until Ctrl-C)")
        ->check(number_in(1, 100000000, "N"));
    CLI::App *speed = command("speed", "Speed test: COUNT calls of Dv_InOut, total and per call");
    ip(speed);
    speed->add_option("COUNT", a.count, "Number of calls, 1 to 10000000")->required()->check(number_in(1, 10000000, "COUNT"));
    CLI::App *list = command("list", "List every unit that answers on the host's networks");
    CLI::App *watch = command("watch", "Print a line for each change of the units' inputs until Ctrl-C");
    std::vector<std::string> watched;
    bool watch_all = false;
    watch->add_option("UNIT", watched, "IP or MAC address of each unit (several: all at once, on the engine)")
        ->check(CLI::Validator([](std::string &t) { return check_ip(t).empty() ? "" : check_mac(t); }, "IP|MAC"));
    watch->add_flag("--all", watch_all, "Every unit that list finds, on the engine");
    watch->add_option("--interval", a.interval_ms, "Milliseconds between reads, 10 to 3600000")->capture_default_str()
        ->check(number_in(10, 3600000, "MS"));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, e.what(), PROGRAM);
        return EXIT_USAGE;
    }

    catch_interrupts();
    if (version->parsed()) return run_version(options);
    if (find->parsed()) return run_find(options, upper_mac(a.mac));
    if (set_ip->parsed())
        return run_set_ip(options, upper_mac(a.mac), a.new_ip, (int)number(a.bits), (int)number(a.port));
    if (output->parsed()) return run_output(options, a.ip, (int)number(a.value));
    if (input->parsed()) return run_input(options, a.ip);
    if (inout->parsed()) return run_inout(options, a.ip, (int)number(a.value));
    if (raw->parsed()) return run_raw(options, a.ip, (int)number(a.value));
    if (walk->parsed()) return run_walk(options, a.ip, strtod(a.interval_s.c_str(), nullptr), number(a.walk_count));
    if (speed->parsed()) return run_speed(options, a.ip, number(a.count));
    if (list->parsed()) return run_list(options);
    if (watch->parsed() && watched.empty() && !watch_all) {
        fprintf(stderr, "%s: watch: UNIT or --all is required\nTry '%s --help'.\n", PROGRAM, PROGRAM);
        return EXIT_USAGE;
    }
    if (watch->parsed() && (watch_all || watched.size() > 1 || (watched.size() == 1 && check_ip(watched[0]) != "")))
        return run_engine_watch(options, watched, watch_all, number(a.interval_ms));
    if (watch->parsed() && watched.size() == 1) return run_watch(options, watched[0], number(a.interval_ms));
    return EXIT_USAGE;
}
