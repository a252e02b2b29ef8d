/*
 * Turns the texts of faults and probe modes into the values that units take. The three fault
 * parsers first reset the result to its defaults, then apply the comma-separated items from left
 * to right, so a later item overrides an earlier one. They stop at the first bad item and name it
 * in the error; the result then still holds what came before it, so callers must not use it after
 * false.
 */
#include "fault_text.h"

#include <sstream>
#include <vector>

#include "net.h"
#include "number_text.h"

namespace karvel_sim {

using karvel_text::parse_number;

namespace {

// An empty text gives no parts, and a separator at the very end adds none: "stall=40," is one
// item. An empty part in the middle is kept, so "stall=40,,gap=5" fails on its empty item.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

} // namespace

bool parse_pin_fault(const std::string &text, PinFault *f, std::string *error) {
    *f = PinFault();
    for (const std::string &item : split(text, ',')) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        long v = 0;
        // Tells "silent" from "silent=": both have an empty value, but a plain flag is refused
        // once an equals sign follows it.
        bool has = eq != std::string::npos;
        // A number out of range fails its own condition and falls through to the last else, like
        // an unknown key. "none" undoes only the items before it: "stall=40,none,gap=5" leaves
        // just the gap.
        if (key == "silent" && !has) f->silent = true;
        else if (key == "no-listener" && !has) f->no_listener = true;
        else if (key == "none" && !has) *f = PinFault();
        else if (key == "stall" && parse_number(value, 0, 1 << 20, &v)) f->stall_after = (int)v;
        else if (key == "close" && parse_number(value, 0, 1 << 20, &v)) f->close_after = (int)v;
        else if (key == "surplus" && parse_number(value, 0, 1 << 20, &v)) f->surplus = (int)v;
        else if (key == "delay" && parse_number(value, 0, 600000, &v)) f->delay_ms = (int)v;
        else if (key == "gap" && parse_number(value, 0, 600000, &v)) f->segment_gap_ms = (int)v;
        else if (key == "segments" && has) {
            // A second segments item replaces the first one's sizes instead of adding to them.
            f->segments.clear();
            for (const std::string &s : split(value, '/')) {
                if (!parse_number(s, 1, 1 << 20, &v)) {
                    *error = "bad segment size \"" + s + "\" in \"" + text + "\"";
                    return false;
                }
                f->segments.push_back((int)v);
            }
            // Reached with no sizes for "segments=", whose empty value splits into no parts at
            // all.
            if (f->segments.empty()) {
                *error = "segments needs sizes, e.g. segments=40/45";
                return false;
            }
        } else {
            *error = "bad pin-port fault \"" + item +
                     "\" (silent, stall=N, close=N, segments=A/B, gap=MS, "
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
        // Scratch space: parse_mac only checks the form here, and the fault keeps the address as
        // text.
        uint8_t mac[6];
        if (key == "silent" && !has) f->silent = true;
        else if (key == "none" && !has) *f = DiscoveryFault();
        else if (key == "length" && parse_number(value, 0, 1400, &v)) f->length = (int)v;
        else if (key == "other-first" && (!has || parse_mac(value, mac))) {
            f->other_first = true;
            // A bare "other-first" leaves other_mac as it was, at its default or at the value of
            // an earlier item.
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
        // Items are compared whole here, without a split at the equals sign. The prefix
        // "close-after=" has 12 characters, so "close-after=3" hands "3" to parse_number.
        if (item == "no-listener") f->no_listener = true;
        else if (item == "none") *f = SetupFault();
        else if (item.rfind("close-after=", 0) == 0 && parse_number(item.substr(12), 0, 1000, &v))
            f->close_after_lines = (int)v;
        else {
            *error = "bad setup fault \"" + item + "\" (close-after=N, no-listener, none)";
            return false;
        }
    }
    return true;
}

// On false *p is left untouched, and the caller words the error.
bool parse_probe(const std::string &text, Probe *p) {
    if (text == "refuse") *p = Probe::refuse;
    else if (text == "accept") *p = Probe::accept;
    else if (text == "silent") *p = Probe::silent;
    else return false;
    return true;
}

} // namespace karvel_sim
