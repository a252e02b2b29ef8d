// karvel: the library's operations from the command line, for scripts,
// test rigs and work without a display. Arguments are checked before the
// library is opened; each command opens it and closes it on every path.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>

#include "args.h"
#include "commands.h"
#include "completion.h"
#include "interrupt.h"

using namespace tool;

namespace {

// Validators named "" so that help shows an argument as MAC or IP alone.
CLI::Validator checked(std::function<std::string(const std::string &)> check) {
    // The lambda keeps its own copy of check, since the validator lives on in the parser. An empty
    // string from check accepts the argument; other text becomes the error message.
    return CLI::Validator([check](std::string &text) { return check(text); }, "");
}

CLI::Validator number_in(long lo, long hi) {
    return checked([lo, hi](const std::string &text) { return check_number(text, lo, hi); });
}

// The option's validator has already held the text to its range, so the whole range of long is
// passed here and the parser's own verdict is dropped. Call it only on checked text or on a
// default from Arguments.
long number(const std::string &text) {
    long value = 0;
    parse_number(text, LONG_MIN, LONG_MAX, &value);
    return value;
}

// The same for times, in milliseconds whichever unit was typed: 500 and 500ms give 500, 2s gives
// 2000.
long interval_ms(const std::string &text) {
    long ms = 0;
    parse_interval_ms(text, 0, LONG_MAX, &ms);
    return ms;
}

// The bounds of every interval option, in walk and in watch alike.
const long INTERVAL_MIN_MS = 10, INTERVAL_MAX_MS = 3600000;

// Holds arguments as text until the dispatch converts them. CLI11 binds options to these fields by
// reference, so the object must live as long as the parser. Subcommands share fields, such as ip,
// which works because one run accepts at most one subcommand.
struct Arguments {
    std::string ip, mac, new_ip, value, bits, count;
    std::vector<std::string> output_values, channels;
    std::string port = "10001", walk_count = "0", walk_interval = "500ms", watch_interval = "200ms";
};

const char *const ABOUT = "Drives Pelmo network I/O units through the Karvel library.\n"
                          "Exit status: 0 success, 1 the unit or the network operation failed, 2 bad usage\n"
                          "(nothing is sent then), 130 interrupted.";

// `karvel help [SUB]` as `karvel [SUB] --help`.
std::vector<std::string> arguments_of(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // "help" is not registered as a subcommand, so it is rewritten before main looks at the first
    // word. The flag goes last to reach the subcommand: `help walk` becomes `walk --help`, and
    // `help` alone becomes `--help`.
    if (!args.empty() && args[0] == "help") {
        args.erase(args.begin());
        args.push_back("--help");
    }
    return args;
}

// The first argument that is no option of the tool itself, or "".
std::string first_word(const std::vector<std::string> &args) {
    for (size_t i = 0; i < args.size(); i++) {
        // Without this step `--completion bash` would yield "bash", which main would refuse as an
        // unknown subcommand. Another tool option with a separate value would need the same. An
        // empty argument is returned as "", which main takes for no word and leaves to the parser.
        if (args[i] == "--completion") i++; // its value
        else if (args[i].empty() || args[i][0] != '-') return args[i];
    }
    return "";
}

std::string subcommand_names(CLI::App &app) {
    std::string names;
    // With a filter, get_subcommands lists the registered subcommands; without one it gives those
    // found by the parse. An empty group hides a subcommand from CLI11's help, and so from this
    // list too.
    for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
        if (!sub->get_group().empty()) names += (names.empty() ? "" : ", ") + sub->get_name();
    return names;
}

} // namespace

// Defines the options, checks the first word, parses, serves --completion and --version, then
// dispatches to one run_ function, whose result is the exit status. Usage errors found here return
// 2 before such a function is called.
int main(int argc, char **argv) {
    Options options;
    Arguments a;
    CLI::App app(ABOUT, PROGRAM);
    // Zero is allowed so that --version and --completion work alone; a missing subcommand is
    // reported after both have had their turn.
    app.require_subcommand(0, 1);
    app.get_formatter()->label("REQUIRED", "");
    app.get_formatter()->column_width(26);
    app.add_flag("--json", options.json, "Print JSON with stable keys (one object per line)");
    bool show_version = false;
    app.add_flag("-V,--version", show_version, "Print the tool's version and the library's version text");
    std::string completion;
    app.add_option("--completion", completion, "")->group("")->check(CLI::IsMember({"bash"}));
    app.footer("Examples:\n  karvel list\n  karvel input 192.168.1.10\n\n'karvel SUBCOMMAND --help' (or 'karvel help "
               "SUBCOMMAND') says more of each.");

    auto command = [&](const char *name, const char *about, const std::string &examples) {
        CLI::App *sub = app.add_subcommand(name, about);
        // Bound to the same bool as the tool's own flag, so `karvel --json list` and `karvel list
        // --json` do the same.
        sub->add_flag("--json", options.json, "Print JSON with stable keys (one object per line)");
        sub->footer("Examples:\n" + examples);
        return sub;
    };
    auto ip = [&](CLI::App *sub) {
        sub->add_option("IP", a.ip, "The unit's IP address, such as 192.168.1.10")
            ->required()
            ->type_name("")
            ->check(checked(check_ip));
    };
    auto value = [&](CLI::App *sub) {
        sub->add_option("VALUE", a.value, "Output bits 0 to 127 (bit 0 = channel 1), decimal or 0x hexadecimal")
            ->required()
            ->type_name("")
            ->check(number_in(0, 127));
    };
    auto mac = [&](CLI::App *sub) {
        sub->add_option("MAC", a.mac, "Hardware address, such as 00-20-4A-E0-57-57")
            ->required()
            ->type_name("")
            ->check(checked(check_mac));
    };

    CLI::App *version = command("version", "Print the library's version text", "  karvel version\n");
    CLI::App *find = command("find", "Print the IP address of the unit with a hardware address",
                             "  karvel find 00-20-4A-E0-57-57\n  karvel --json find 00:20:4a:e0:57:57\n");
    mac(find);
    CLI::App *set_ip = command("set-ip", "Give a unit, named by its hardware address, a new IP address",
                               "  karvel set-ip 00-20-4A-E0-57-57 192.168.1.20 24\n"
                               "  karvel set-ip 00-20-4A-E0-57-57 192.168.1.20 24 --port 10002\n"
                               "Needs root (or pkexec): it writes a static neighbour entry for the new address.\n");
    mac(set_ip);
    set_ip->add_option("IP", a.new_ip, "The new IP address, on one of this host's networks")
        ->required()
        ->type_name("")
        ->check(checked(check_ip));
    set_ip->add_option("BITS", a.bits, "Netmask bits, 0 to 32")->required()->type_name("")->check(number_in(0, 32));
    set_ip->add_option("--port", a.port, "The unit's data port, 1 to 65535")
        ->capture_default_str()
        ->type_name("N")
        ->check(number_in(1, 65535));
    CLI::App *output = command("output", "Write the outputs: all seven, or single channels",
                               "  karvel output 192.168.1.10 0x55      # channels 1, 3, 5, 7 on, the others off\n"
                               "  karvel output 192.168.1.10 4=on 5=off\n");
    ip(output);
    // No validator is attached, as it would see one word at a time; check_output_values gets the
    // whole list after the parse.
    output
        ->add_option("VALUE|CHANNEL=on|off", a.output_values,
                     "Output bits 0 to 127 (bit 0 = channel 1, decimal or 0x hexadecimal), or channels 1 to 7\n"
                     "to switch, leaving the others as the unit has them")
        ->required()
        ->type_name("");
    CLI::App *input = command("input", "Read the channels: kind and level",
                              "  karvel input 192.168.1.10\n  karvel input 192.168.1.10 1 3\n");
    ip(input);
    input->add_option("CHANNEL", a.channels, "Channels 1 to 7 to show (default: all)")
        ->type_name("")
        ->check(checked(check_channel));
    CLI::App *inout = command("inout", "Write the outputs and read the channels in one exchange",
                              "  karvel inout 192.168.1.10 0x55\n");
    ip(inout);
    value(inout);
    CLI::App *raw = command("raw", "Write the outputs and print the unit's reply bytes as a hex dump",
                            "  karvel raw 192.168.1.10 0\n");
    ip(raw);
    value(raw);
    const std::string interval_help = "Pause between exchanges: milliseconds (500 or 500ms) or seconds (2s),\n"
                                      "10 ms to 1 h";
    auto interval = checked([](const std::string &t) { return check_interval(t, INTERVAL_MIN_MS, INTERVAL_MAX_MS); });
    CLI::App *walk = command("walk", "Walking-bit test: 0, then one bit climbing through the outputs",
                             "  karvel walk 192.168.1.10 --count 8\n  karvel walk 192.168.1.10 --interval 2s\n");
    ip(walk);
    walk->add_option("--interval", a.walk_interval, interval_help)
        ->capture_default_str()
        ->type_name("TIME")
        ->check(interval);
    // The default "0" lies outside the accepted range on purpose of the meaning "until Ctrl-C":
    // validators see only what was typed, so 0 reaches run_walk by default but cannot be given.
    walk->add_option("--count", a.walk_count, "Number of steps, 1 to 100000000 (default: until Ctrl-C)")
        ->type_name("N")
        ->check(number_in(1, 100000000));
    CLI::App *speed = command("speed", "Speed test: COUNT calls of Dv_InOut, total and per call",
                              "  karvel speed 192.168.1.10 1000\n");
    ip(speed);
    speed->add_option("COUNT", a.count, "Number of calls, 1 to 10000000")
        ->required()
        ->type_name("")
        ->check(number_in(1, 10000000));
    CLI::App *list =
        command("list", "List every unit that answers on the host's networks", "  karvel list\n  karvel --json list\n");
    CLI::App *watch = command("watch", "Print a line for each change of the units' inputs until Ctrl-C",
                              "  karvel watch 192.168.1.10 --interval 50ms\n"
                              "  karvel watch 192.168.1.10 00-20-4A-E0-57-58\n  karvel watch --all\n");
    std::vector<std::string> watched;
    bool watch_all = false;
    // A text that is no IP address gets the verdict of check_mac, so the message for a word that
    // is neither is the one about hardware addresses.
    watch->add_option("UNIT", watched, "IP or MAC address of each unit (several: all at once, on the engine)")
        ->type_name("")
        ->check(checked([](const std::string &t) { return check_ip(t).empty() ? std::string() : check_mac(t); }));
    watch->add_flag("--all", watch_all, "Every unit that list finds, on the engine");
    watch->add_option("--interval", a.watch_interval, interval_help)
        ->capture_default_str()
        ->type_name("TIME")
        ->check(interval);

    std::vector<std::string> args = arguments_of(argc, argv);
    std::string word = first_word(args);
    bool known = false;
    for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) known |= sub->get_name() == word;
    // Done ahead of the parse so that the message can list the subcommands. It also catches
    // `karvel help WORD`, which has become `WORD --help` by now. first_word needs the arguments in
    // typed order, so the reversal comes later.
    if (!word.empty() && !known) {
        fprintf(stderr, "%s: unknown subcommand '%s'; the subcommands are %s\nTry '%s --help'.\n", PROGRAM,
                word.c_str(), subcommand_names(app).c_str(), PROGRAM);
        return EXIT_USAGE;
    }
    std::reverse(args.begin(), args.end()); // CLI11 takes them last first
    try {
        app.parse(args);
    } catch (const CLI::ParseError &e) {
        // CLI11 throws for --help too, with exit code 0; app.exit then prints the help. Real
        // errors skip app.exit, whose codes are CLI11's own, and return 2.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::string where = PROGRAM;
        // Adds the subcommand if the parser had reached it, so a bad option of walk points to
        // `karvel walk --help`.
        for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
            if (sub->parsed()) where += " " + sub->get_name();
        fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, e.what(), where.c_str());
        return EXIT_USAGE;
    }
    // Comes before the version and the dispatch, so a subcommand given along with --completion is
    // not run. The script is built from app, which must have its subcommands defined by now.
    if (!completion.empty()) {
        printf("%s", bash_completion(app).c_str());
        return EXIT_OK;
    }
    if (show_version) return run_version(options, true);
    if (app.get_subcommands().empty()) {
        fprintf(stderr, "%s: a subcommand is needed: %s\nTry '%s --help'.\n", PROGRAM, subcommand_names(app).c_str(),
                PROGRAM);
        return EXIT_USAGE;
    }

    // A value of -1 tells run_output to start from the unit's present outputs and apply the two
    // masks. With bit 0 as channel 1, `4=on 5=off` means set 0x08 and clear 0x10: outputs at 0x11
    // become 0x09.
    int out_value = -1, set = 0, clear = 0;
    if (output->parsed()) {
        std::string problem = check_output_values(a.output_values, &out_value, &set, &clear);
        if (!problem.empty()) {
            fprintf(stderr, "%s: %s\nTry '%s output --help'.\n", PROGRAM, problem.c_str(), PROGRAM);
            return EXIT_USAGE;
        }
    }

    // Must precede the dispatch, since the commands learn of Ctrl-C through interrupted().
    catch_interrupts();
    if (version->parsed()) return run_version(options, false);
    if (find->parsed()) return run_find(options, upper_mac(a.mac));
    // The casts to int lose nothing: the validators hold these numbers to 32 and 65535.
    if (set_ip->parsed())
        return run_set_ip(options, upper_mac(a.mac), a.new_ip, (int)number(a.bits), (int)number(a.port));
    if (output->parsed()) return run_output(options, a.ip, out_value, set, clear);
    if (input->parsed()) {
        // An empty list shows all channels. run_input tests each channel for membership, so order
        // and repeats don't matter: `3 1 3` shows 1 and 3, once each.
        std::vector<int> channels;
        for (const std::string &c : a.channels) channels.push_back((int)number(c));
        return run_input(options, a.ip, channels);
    }
    if (inout->parsed()) return run_inout(options, a.ip, (int)number(a.value));
    if (raw->parsed()) return run_raw(options, a.ip, (int)number(a.value));
    if (walk->parsed()) return run_walk(options, a.ip, interval_ms(a.walk_interval), number(a.walk_count));
    if (speed->parsed()) return run_speed(options, a.ip, number(a.count));
    if (list->parsed()) return run_list(options);
    // The parser sees UNIT and --all as optional, so the need for one of them is checked here. The
    // lines below rely on it: without --all, watched[0] exists.
    if (watch->parsed() && watched.empty() && !watch_all) {
        fprintf(stderr, "%s: watch: UNIT or --all is required\nTry '%s watch --help'.\n", PROGRAM, PROGRAM);
        return EXIT_USAGE;
    }
    // One IP address goes to run_watch; a hardware address, several units or --all go to the
    // engine. The order of the tests matters, as watched may be empty when --all is given.
    if (watch->parsed() && (watch_all || watched.size() > 1 || !check_ip(watched[0]).empty()))
        return run_engine_watch(options, watched, watch_all, interval_ms(a.watch_interval));
    if (watch->parsed()) return run_watch(options, watched[0], interval_ms(a.watch_interval));
    // Reached only if a subcommand was parsed that has no line above; a new one needs its own
    // dispatch.
    return EXIT_USAGE;
}
