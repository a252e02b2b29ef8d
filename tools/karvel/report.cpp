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
    if (!object.contains("result")) add_result(object, 0);
    object["interrupted"] = true;
    return object;
}

void print_json(const json &object) {
    printf("%s\n", object.dump().c_str());
    fflush(stdout);
}

int fail(const Options &options, json object, const std::string &what, int result) {
    fflush(stdout);
    fprintf(stderr, "%s: %s: %d %s\n", PROGRAM, what.c_str(), result, karvel::make_error_code(result).message().c_str());
    if (options.json) {
        add_result(object, result);
        print_json(object);
    }
    return exit_status(result);
}

int report_interrupted() {
    fflush(stdout);
    fprintf(stderr, "%s: interrupted; the library was closed\n", PROGRAM);
    return EXIT_INTERRUPTED;
}

int failed_or_interrupted(int status) { return interrupted() ? report_interrupted() : status; }

std::string hex_byte(int value) {
    char text[8];
    snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

void print_channels(const karvel::io_state &state) {
    printf("channel  kind          level\n");
    for (const karvel::channel &c : state.channels)
        printf("%-7d  %-12s  %s\n", c.number, karvel::kind_name(c.kind), c.on ? "on" : "off");
    printf("data %s  status %d\n", hex_byte(state.data).c_str(), state.status);
    fflush(stdout);
}

void add_channels(json &object, const karvel::io_state &state) {
    object["data"] = state.data;
    object["status"] = state.status;
    json channels = json::array();
    for (const karvel::channel &c : state.channels)
        channels.push_back({{"channel", c.number}, {"kind", karvel::kind_name(c.kind)}, {"level", c.on ? 1 : 0}});
    object["channels"] = channels;
}

} // namespace tool
