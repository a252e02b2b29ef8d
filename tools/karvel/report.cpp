/*
 * Turns result codes and channel states into text, JSON and exit statuses. A command fills a json
 * object; succeeded adds result 0 for print_json, while fail writes the message and, with --json,
 * prints the object with its error. Output is flushed as it is written, so a reader at a pipe gets
 * each result at once.
 */
#include "report.h"

#include <stdio.h>

#include "interrupt.h"

namespace tool {

const char *const PROGRAM = "karvel";

int exit_status(int result) {
    if (result == 0) return EXIT_OK;
    return result == ERR_ILLEGAL_INPUT_PARAMETER ? EXIT_USAGE : EXIT_FAILED;
}

void add_result(json &object, int result) {
    object["result"] = result;
    object["result_name"] = karvel::code_name(result);
    if (result) object["description"] = karvel::code_description(result);
}

json succeeded(json object) {
    add_result(object, 0);
    return object;
}

json interrupted_result(json object) {
    // A result already present stays, so an earlier failure is not overwritten with 0.
    if (!object.contains("result")) add_result(object, 0);
    object["interrupted"] = true;
    return object;
}

void print_json(const json &object) {
    printf("%s\n", object.dump().c_str());
    fflush(stdout);
}

int fail(const Options &options, json object, const std::string &what, int result, const std::string &hint) {
    // Puts earlier output ahead of the message when both streams go to one place.
    fflush(stdout);
    fprintf(stderr, "%s: %s: %d %s%s%s\n", PROGRAM, what.c_str(), result,
            karvel::make_error_code(result).message().c_str(), hint.empty() ? "" : ". ", hint.c_str());
    if (options.json) {
        add_result(object, result);
        if (!hint.empty()) object["hint"] = hint;
        print_json(object);
    }
    return exit_status(result);
}

std::string pin_hint(int result) {
    switch (result) {
    case ERR_SENDERR: return "The host refused the connection: is it a unit? is its port 30704 open?";
    case ERR_CONNECT: return "No route to it: is the address on one of this host's networks?";
    case ERR_TIMEOUT_ONCONNECTION:
        return "Nobody answered: is the unit on and reachable? `karvel list` shows the units that answer";
    default: return "";
    }
}

int report_interrupted() {
    fflush(stdout);
    fprintf(stderr, "%s: interrupted; the library was closed\n", PROGRAM);
    return EXIT_INTERRUPTED;
}

// The status argument comes from fail, so the failure is printed before the interrupt line.
int failed_or_interrupted(int status) { return interrupted() ? report_interrupted() : status; }

std::string hex_byte(int value) {
    char text[8];
    // The mask keeps the low byte, so -1 gives 0xFF and the text fits the buffer.
    snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

void print_channels(const karvel::io_state &state, size_t count) {
    printf("channel  kind          level\n");
    for (size_t i = 0; i < count && i < state.channels.size(); i++) {
        const karvel::channel &c = state.channels[i];
        printf("%-7d  %-12s  %s\n", c.number, karvel::kind_name(c.kind), c.on ? "on" : "off");
    }
    printf("data %s  status %d\n", hex_byte(state.data).c_str(), state.status);
    fflush(stdout);
}

void add_channels(json &object, const karvel::io_state &state, size_t count) {
    object["data"] = state.data;
    object["status"] = state.status;
    json channels = json::array();
    // A count above the array's size is cut to it; a count of 0 leaves an empty array.
    for (size_t i = 0; i < count && i < state.channels.size(); i++) {
        const karvel::channel &c = state.channels[i];
        channels.push_back({{"channel", c.number}, {"kind", karvel::kind_name(c.kind)}, {"level", c.on ? 1 : 0}});
    }
    object["channels"] = channels;
}

} // namespace tool
