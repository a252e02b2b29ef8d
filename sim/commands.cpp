/*
 * Writes the simulator's output lines and carries out its text commands. Lines go to stdout under
 * out_mutex; log lines that units send before the ready line wait in early_lines until say_ready
 * prints them after it. run_command_line splits a line into words, lets take_targets strip a
 * leading address and pick the units, then checks the arguments and calls the setters on those
 * units. Bad input ends in say_error, which prints the reason and sets the flag that
 * command_error_seen returns.
 */
#include "commands.h"

#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "fault_text.h"
#include "net.h"
#include "number_text.h"

namespace karvel_sim {

using karvel_text::parse_number;

namespace {

std::mutex out_mutex;
bool ready_printed = false;           // out_mutex
std::vector<std::string> early_lines; // logged before the ready line, out_mutex
bool error_seen = false;              // the command thread only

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

} // namespace

void say(const std::string &line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void say_error(const std::string &what) {
    error_seen = true;
    say("error: " + what);
}

bool command_error_seen() { return error_seen; }

void unit_says(const std::string &line) {
    {
        // This lock must end before say, which takes the same non-recursive mutex. ready_printed
        // stays set once it is set, so no line can slip ahead of the ready line in between.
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
    // Set under the same lock that prints the held lines: a unit on another thread either queued
    // its line before this or prints it after them.
    ready_printed = true;
    early_lines.insert(early_lines.begin(), ready);
    for (const std::string &l : early_lines) {
        fputs(l.c_str(), stdout);
        fputc('\n', stdout);
    }
    fflush(stdout);
    early_lines.clear();
}

namespace {

// The units that a line names first (an IP address or *), with that word
// taken off; the first unit when it names none. False, and the reason
// said, when it names no unit or nothing follows.
bool take_targets(std::vector<std::string> *w, std::vector<std::unique_ptr<Unit>> &units, std::vector<Unit *> *targets,
                  bool *named) {
    uint32_t a;
    // A copy, since the erase below destroys the first word while who is still needed for the
    // message.
    const std::string who = w->front();
    *named = who == "*" || parse_ipv4(who, &a);
    if (!*named) {
        // Needs at least one unit. The words stay as they are, because the first one is already
        // the command.
        targets->push_back(units[0].get());
        return true;
    }
    // Addresses are compared as text, so the line must spell one just as the unit's ip() does.
    for (auto &u : units)
        if (who == "*" || u->ip() == who) targets->push_back(u.get());
    if (targets->empty()) {
        say_error("no unit at " + who);
        return false;
    }
    w->erase(w->begin());
    if (w->empty()) {
        say_error("a command must follow " + who);
        return false;
    }
    return true;
}

// FAULT of one port for every target: "none" clears it, anything else
// sets it for the scope. Empty, or what is wrong with the text.
template <typename Fault>
std::string apply_fault(const std::vector<Unit *> &targets, const std::string &text, Scope scope,
                        bool (*parse)(const std::string &, Fault *, std::string *),
                        void (Unit::*set)(const Fault &, Scope), void (Unit::*clear)()) {
    Fault f;
    std::string why;
    // Parsed once before any unit is touched, so a bad text changes none of them.
    if (!parse(text, &f, &why)) return why;
    // Only the whole text "none" clears, and the scope then plays no part: "fault none next" acts
    // like "fault none".
    for (Unit *u : targets) text == "none" ? (u->*clear)() : (u->*set)(f, scope);
    return "";
}

} // namespace

// Returns true after a bad command too, so that the caller keeps reading; only quit and exit give
// false, even with an address before them or more words after them.
bool run_command_line(const std::string &text, std::vector<std::unique_ptr<Unit>> &units) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) return true;
    std::vector<Unit *> targets;
    bool named;
    if (!take_targets(&w, units, &targets, &named)) return true;
    const std::string &cmd = w[0];
    auto bad = [&](const std::string &why) {
        std::string shown;
        for (unsigned char c : text.substr(0, 80)) shown += c >= 32 && c < 127 ? (char)c : '?';
        say_error(why + " in \"" + shown + "\" (try help)");
        return true;
    };
    auto describe_targets = [&] {
        for (Unit *u : targets) say(describe(u->state()));
        return true;
    };
    long n;
    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "help") {
        say("commands: [IP|*] inputs V | outputs V | photocouplers K | nibble N | fault FAULT [next] | "
            "discovery-fault FAULT [next] | setup-fault FAULT [next] | probe refuse|accept|silent | show | quit");
        return true;
    }
    if (cmd == "show" && w.size() == 1) {
        // Without an address show covers every unit, whereas the commands that change something
        // then act on the first unit alone.
        for (auto &u : units) // in the units' order
            if (!named || std::find(targets.begin(), targets.end(), u.get()) != targets.end())
                say(describe(u->state()));
        return true;
    }
    if ((cmd == "inputs" || cmd == "outputs") && w.size() == 2) {
        if (!parse_number(w[1], 0, 127, &n)) return bad("value must be 0 to 127");
        for (Unit *u : targets) cmd == "inputs" ? u->set_inputs((uint8_t)n) : u->set_outputs((uint8_t)n);
        return describe_targets();
    }
    if ((cmd == "photocouplers" || cmd == "kinds") && w.size() == 2) { // "kinds": its first name
        // The range alone would let 2, 4 and 6 through; a negative nibble turns away a count that
        // has none. The order matters, as n is set only by a successful parse.
        if (!parse_number(w[1], 0, 7, &n) || nibble_for_photocouplers((int)n) < 0)
            return bad("photocoupler channels must be 0, 1, 3, 5 or 7");
        for (Unit *u : targets) u->set_photocouplers((int)n);
        return describe_targets();
    }
    if (cmd == "nibble" && w.size() == 2) {
        if (!parse_number(w[1], 0, 15, &n)) return bad("nibble must be 0 to 15");
        for (Unit *u : targets) u->set_status_nibble((int)n);
        return describe_targets();
    }
    if (cmd == "probe" && w.size() == 2) {
        Probe p;
        if (!parse_probe(w[1], &p)) return bad("probe mode must be refuse, accept or silent");
        for (Unit *u : targets) u->set_probe(p);
        say("ok");
        return true;
    }
    bool fault_args = w.size() == 2 || (w.size() == 3 && w[2] == "next");
    // A third word other than "next" also gives Scope::next here, but then fault_args is false and
    // the scope goes unused.
    Scope scope = w.size() == 3 ? Scope::next : Scope::all;
    // Stays as the answer when no branch below matches, for instance for "inputs" without a value,
    // which its own branch skipped. apply_fault replaces it, with an empty text on success.
    std::string why = "unknown command or wrong arguments";
    if (cmd == "fault" && fault_args)
        why = apply_fault(targets, w[1], scope, parse_pin_fault, &Unit::set_pin_fault, &Unit::clear_pin_fault);
    else if (cmd == "discovery-fault" && fault_args)
        why = apply_fault(targets, w[1], scope, parse_discovery_fault, &Unit::set_discovery_fault,
                          &Unit::clear_discovery_fault);
    else if (cmd == "setup-fault" && fault_args)
        why = apply_fault(targets, w[1], scope, parse_setup_fault, &Unit::set_setup_fault, &Unit::clear_setup_fault);
    if (!why.empty()) return bad(why);
    say("ok");
    return true;
}

} // namespace karvel_sim
