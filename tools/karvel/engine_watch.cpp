// watch over the engine: several units (by IP or MAC) or every unit that
// discovery finds, all on one event loop, so a silent unit shows as
// offline and never delays the others' lines. The snapshot first, then a
// line per event, until Ctrl-C.
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "args.h"
#include "commands.h"
#include "interrupt.h"
#include "karvel/engine.hpp"

namespace tool {

namespace {

namespace ke = karvel::engine;

// Bit 0 is channel 1, so 0x05 gives "1 3". Bit 7 is ignored, and no bits give an empty text.
std::string channels_of(std::uint8_t bits) {
    std::string text;
    for (int i = 0; i < 7; i++)
        if (bits & (1u << i)) text += (text.empty() ? "" : " ") + std::to_string(i + 1);
    return text;
}

// The fields that state and event lines share in JSON. The mac key is left out while the MAC is
// empty, so a reader must test for it.
json unit_fields(const ke::UnitState &u) {
    json o = {{"time", timestamp()}, {"unit", u.id}, {"ip", u.ip}, {"online", u.online}};
    if (!u.mac.empty()) o["mac"] = u.mac;
    return o;
}

void print_state(const Options &options, const ke::UnitState &u) {
    if (options.json) {
        json o = unit_fields(u);
        o["event"] = "state";
        o["known"] = u.known;
        // Before the first reading there are no values to show, so the keys are left out rather
        // than printed as zeros.
        if (u.known) {
            o["inputs"] = u.inputs;
            o["outputs"] = u.outputs;
            o["status"] = u.status;
        }
        print_json(o);
    } else if (u.known) {
        printf("%s  %s  %s  inputs %s  outputs %s  status %d\n", timestamp().c_str(), u.id.c_str(),
               u.online ? "online" : "offline", hex_byte(u.inputs).c_str(), hex_byte(u.outputs).c_str(), u.status);
    } else {
        printf("%s  %s  not read yet\n", timestamp().c_str(), u.id.c_str());
    }
}

// Prints one event as one line, in JSON or as text. The switches are parallel: a kind added to one
// needs a case in the other, as an unlisted kind prints nothing.
void print_event(const Options &options, const ke::Event &e) {
    const ke::UnitState &u = e.state;
    if (options.json) {
        json o = unit_fields(u);
        switch (e.kind) {
        case ke::EventKind::inputs_changed:
            o["event"] = "inputs";
            o["old"] = e.old_bits;
            o["new"] = e.new_bits;
            o["changed"] = e.changed;
            break;
        case ke::EventKind::outputs_confirmed:
            o["event"] = "outputs";
            o["outputs"] = e.new_bits;
            break;
        case ke::EventKind::kinds_changed:
            o["event"] = "kinds";
            o["photocouplers"] = e.new_bits;
            o["status"] = u.status;
            break;
        case ke::EventKind::availability_changed:
            o["event"] = e.online ? "online" : "offline";
            // Going offline carries the code that explains it; coming online carries the values,
            // so a reader has a fresh state to measure later changes from.
            if (!e.online) add_result(o, e.code);
            else {
                o["inputs"] = u.inputs;
                o["outputs"] = u.outputs;
                o["status"] = u.status;
            }
            break;
        case ke::EventKind::address_changed: o["event"] = "address"; break;
        default: return;
        }
        print_json(o);
        return;
    }
    const std::string head = timestamp() + "  " + u.id + "  ";
    switch (e.kind) {
    case ke::EventKind::inputs_changed:
        printf("%sinputs %s -> %s  channels %s\n", head.c_str(), hex_byte(e.old_bits).c_str(),
               hex_byte(e.new_bits).c_str(), channels_of(e.changed).c_str());
        break;
    case ke::EventKind::outputs_confirmed: printf("%soutputs %s\n", head.c_str(), hex_byte(e.new_bits).c_str()); break;
    case ke::EventKind::kinds_changed: printf("%sstatus %d\n", head.c_str(), u.status); break;
    case ke::EventKind::availability_changed:
        if (e.online)
            printf("%sonline  inputs %s  outputs %s  status %d\n", head.c_str(), hex_byte(u.inputs).c_str(),
                   hex_byte(u.outputs).c_str(), u.status);
        else printf("%soffline  %d %s\n", head.c_str(), e.code, ke::code_name(e.code));
        break;
    case ke::EventKind::address_changed: printf("%saddress %s\n", head.c_str(), u.ip.c_str()); break;
    default: return;
    }
    // Output to a pipe is buffered in blocks, so without the flush a reader would see events late.
    fflush(stdout);
}

// Runs the loop until Ctrl-C (or a reader that went away).
void run_until_interrupted(boost::asio::io_context &loop, bool *also_done = nullptr) {
    // The signal handler only sets a flag, so the loop runs in slices of 50 ms and looks at it
    // between them. restart() is needed because a context that ran out of work stays stopped, and
    // run_for would then return at once. Without also_done only an interrupt ends the wait.
    while (!interrupted() && !(also_done && *also_done)) {
        loop.restart();
        loop.run_for(std::chrono::milliseconds(50));
    }
}

} // namespace

// Gathers the units first, from the arguments and then from discovery, and only then adds them to
// the engine, subscribes and runs the loop. The loop is declared before the engine that is built
// on it, so it is destroyed after it. The callbacks hold references to locals of this function.
int run_engine_watch(const Options &options, const std::vector<std::string> &units, bool all, long interval_ms) {
    boost::asio::io_context loop;
    ke::Engine engine(loop);
    std::vector<ke::UnitConfig> configs;
    // The first entry with an id wins, so a unit named twice, or named by IP and also discovered,
    // is added once.
    auto add = [&](const std::string &id, const std::string &ip, const std::string &mac) {
        for (const auto &c : configs)
            if (c.id == id) return;
        ke::UnitConfig c;
        c.id = id;
        c.ip = ip;
        c.mac = mac;
        c.poll = std::chrono::milliseconds(interval_ms);
        configs.push_back(c);
    };
    for (const std::string &text : units) {
        // check_mac returns "" for a good MAC. Upper case is used for the id as well, so one MAC
        // in two letter cases is one unit. Other text is taken as an IP.
        if (check_mac(text).empty()) add(upper_mac(text), "", upper_mac(text));
        else add(text, text, "");
    }
    if (all) {
        bool searched = false;
        int result = 0;
        engine.discover([&](std::vector<ke::Found> found, int r) {
            for (const ke::Found &f : found) add(f.ip, f.ip, "");
            result = r;
            searched = true;
        });
        run_until_interrupted(loop, &searched);
        // The wait ended without an answer from discovery, so it was Ctrl-C that ended it.
        if (!searched) return report_interrupted();
        if (result != 0) return fail(options, {{"event", "error"}}, "watch --all", result);
    }
    if (configs.empty()) {
        fprintf(stderr, "%s: watch: no unit answered on the host's networks\n", PROGRAM);
        return EXIT_FAILED;
    }
    for (const auto &c : configs) engine.add_unit(c);
    // Stays set once a unit has gone offline, even if it comes back. Only an event sets it; an
    // offline unit in the snapshot does not.
    bool failing = false;
    auto subscription = engine.subscribe(
        [&](const std::vector<ke::UnitState> &states) {
            for (const auto &u : states) print_state(options, u);
            fflush(stdout);
        },
        [&](const ke::Event &e) {
            if (e.kind == ke::EventKind::availability_changed && !e.online) failing = true;
            print_event(options, e);
        });
    run_until_interrupted(loop);
    // Ctrl-C is how a watch ends; one that saw a unit fail ends as failed.
    return failing ? EXIT_FAILED : EXIT_OK;
}

} // namespace tool
