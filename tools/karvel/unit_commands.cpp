// version, and the four exchanges with a unit named by its IP address.
#include <stdio.h>

#include "commands.h"
#include "interrupt.h"

namespace tool {

Opened::Opened(const Options &options, const json &object) : session_(ec_) {
    if (!session_.is_open()) status_ = fail(options, object, "cannot open the library (Dv_Open)", ec_.value());
}

int run_version(const Options &options) {
    karvel::version_text version = karvel::version();
    if (options.json) print_json(succeeded({{"version", version.c_str()}}));
    else printf("%s\n", version.c_str());
    return EXIT_OK;
}

namespace {

// One exchange with a unit: opens the library, calls exchange, reports a
// failure, and otherwise leaves the printing to show. The call can't be
// cut short, so its outcome is reported also after Ctrl-C; a failure then
// ends as interrupted.
template <typename Exchange, typename Show>
int exchange_with(const Options &options, const char *command, const std::string &ip, json object,
                  Exchange exchange, Show show) {
    object["ip"] = ip;
    Opened library(options, object);
    if (!library.ok()) return library.exit();
    karvel::unit unit = library.session().unit(ip.c_str());
    std::error_code ec;
    auto result = exchange(unit, ec);
    if (ec) {
        show(result, object, false);
        return failed_or_interrupted(fail(options, object, std::string(command) + " " + ip, ec.value()));
    }
    show(result, object, true);
    if (options.json) print_json(succeeded(object));
    return EXIT_OK;
}

// Shows a read: the table, or the JSON fields.
auto show_state(const Options &options) {
    return [&options](const karvel::io_state &state, json &object, bool ok) {
        if (!ok) return;
        if (options.json) add_channels(object, state);
        else print_channels(state);
    };
}

} // namespace

int run_output(const Options &options, const std::string &ip, int value) {
    return exchange_with(
        options, "output", ip, {{"value", value}},
        [value](karvel::unit &unit, std::error_code &ec) {
            unit.output(value, ec);
            return 0;
        },
        [&](int, json &, bool ok) {
            if (ok && !options.json) printf("outputs of %s set to %s\n", ip.c_str(), hex_byte(value).c_str());
        });
}

int run_input(const Options &options, const std::string &ip) {
    return exchange_with(
        options, "input", ip, json::object(),
        [](karvel::unit &unit, std::error_code &ec) { return unit.input(ec); }, show_state(options));
}

int run_inout(const Options &options, const std::string &ip, int value) {
    return exchange_with(
        options, "inout", ip, {{"value", value}},
        [value](karvel::unit &unit, std::error_code &ec) { return unit.inout(value, ec); }, show_state(options));
}

int run_raw(const Options &options, const std::string &ip, int value) {
    // The bytes that arrived are shown also when the exchange failed.
    return exchange_with(
        options, "raw", ip, {{"value", value}},
        [value](karvel::unit &unit, std::error_code &ec) { return unit.raw(value, ec); },
        [&](const karvel::raw_reply &reply, json &object, bool) {
            if (options.json) {
                object["count"] = reply.count;
                object["bytes"] = std::vector<int>(reply.bytes.begin(), reply.bytes.begin() + reply.count);
                return;
            }
            printf("%d reply bytes from %s\n", reply.count, ip.c_str());
            for (int i = 0; i < reply.count; i += 16) {
                printf("%04x ", i);
                for (int j = i; j < i + 16 && j < reply.count; j++) printf(" %02x", reply.bytes[j]);
                printf("\n");
            }
            fflush(stdout);
        });
}

} // namespace tool
