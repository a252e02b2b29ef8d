// version, and the four exchanges with a unit named by its IP address.
#include <stdio.h>
#include <algorithm>

#include "commands.h"
#include "interrupt.h"
#include "karvel_version.h"

namespace tool {

Opened::Opened(const Options &options, const json &object, Needs needs) {
    std::error_code ec;
    session_.emplace(ec);
    if (session_->is_open()) return;
    if (ec.value() == ERR_NONETWORKINTERFACEONINFO && needs == Needs::units) {
        // The unit's own exchanges need no broadcast address.
        session_.emplace(ec, karvel::open_mode::without_network_list);
        if (session_->is_open()) {
            fprintf(stderr,
                    "%s: this host has no network but loopback (Dv_Open: %d %s); the library was opened without "
                    "the network list (Dv_OpenEx), which exchanges with a unit do not need\n",
                    PROGRAM, ERR_NONETWORKINTERFACEONINFO, karvel::code_name(ERR_NONETWORKINTERFACEONINFO));
            return;
        }
    }
    std::string hint;
    if (ec.value() == ERR_NONETWORKINTERFACEONINFO)
        hint = "This command searches the host's networks by broadcast, and this host has none but loopback "
               "or point-to-point links";
    status_ = fail(options, object, "cannot open the library (Dv_Open)", ec.value(), hint);
}

int run_version(const Options &options, bool with_tool) {
    karvel::version_text version = karvel::version();
    if (options.json) {
        json object = {{"version", version.c_str()}};
        if (with_tool) object["tool_version"] = KARVEL_VERSION;
        print_json(succeeded(object));
    } else if (with_tool) {
        printf("%s %s\n%s\n", PROGRAM, KARVEL_VERSION, version.c_str());
    } else {
        printf("%s\n", version.c_str());
    }
    return EXIT_OK;
}

namespace {

// One exchange with a unit: opens the library, calls exchange, reports a
// failure, and otherwise leaves the printing to show. The call can't be
// cut short, so its outcome is reported also after Ctrl-C; a failure then
// ends as interrupted.
template <typename Exchange, typename Show>
int exchange_with(const Options &options, const char *command, const std::string &ip, json object, Exchange exchange,
                  Show show) {
    object["ip"] = ip;
    Opened library(options, object);
    if (!library.ok()) return library.exit();
    karvel::unit unit = library.session().unit(ip.c_str());
    std::error_code ec;
    auto result = [&] {
        Waiting waiting("the exchange with " + ip + " (each of its waits at most 5 s)");
        return exchange(unit, ec);
    }();
    if (ec) {
        show(result, object, false);
        return failed_or_interrupted(
            fail(options, object, std::string(command) + " " + ip, ec.value(), pin_hint(ec.value())));
    }
    show(result, object, true);
    if (options.json) print_json(succeeded(object));
    return EXIT_OK;
}

bool shown(const std::vector<int> &channels, int number) {
    return channels.empty() || std::find(channels.begin(), channels.end(), number) != channels.end();
}

// Shows a read: the table, or the JSON fields; only the channels asked for.
auto show_state(const Options &options, const std::vector<int> &channels = {}) {
    return [&options, channels](const karvel::io_state &state, json &object, bool ok) {
        if (!ok) return;
        karvel::io_state part = state;
        size_t kept = 0;
        for (const karvel::channel &c : state.channels)
            if (shown(channels, c.number)) part.channels[kept++] = c;
        if (options.json) {
            add_channels(object, part, kept);
        } else {
            print_channels(part, kept);
        }
    };
}

// The relay channels of a status code: none when every channel is a
// photocoupler input.
const int ALL_CHANNELS = 0x7F;

void say_when_no_relay(int status) {
    if ((status & ALL_CHANNELS) == ALL_CHANNELS)
        fprintf(stderr,
                "%s: no channel of this unit is a relay (all seven are photocoupler inputs): the write "
                "changed nothing\n",
                PROGRAM);
}

} // namespace

int run_output(const Options &options, const std::string &ip, int value, int set, int clear) {
    json object = json::object();
    if (value >= 0) object["value"] = value;
    return exchange_with(
        options, "output", ip, object,
        [&](karvel::unit &unit, std::error_code &ec) {
            // The unit first, so that the channels not named keep their
            // levels and the channel kinds are known.
            karvel::io_state before = unit.input(ec);
            if (ec) return before;
            if (value < 0) value = ((before.data & ~before.status) | set) & ~clear & ALL_CHANNELS;
            unit.output(value, ec);
            return before;
        },
        [&](const karvel::io_state &before, json &shown_object, bool ok) {
            if (!ok) return;
            say_when_no_relay(before.status);
            if (options.json) {
                shown_object["value"] = value;
                shown_object["status"] = before.status;
            } else {
                printf("outputs of %s set to %s\n", ip.c_str(), hex_byte(value).c_str());
            }
        });
}

int run_input(const Options &options, const std::string &ip, const std::vector<int> &channels) {
    return exchange_with(
        options, "input", ip, json::object(), [](karvel::unit &unit, std::error_code &ec) { return unit.input(ec); },
        show_state(options, channels));
}

int run_inout(const Options &options, const std::string &ip, int value) {
    return exchange_with(
        options, "inout", ip, {{"value", value}},
        [value](karvel::unit &unit, std::error_code &ec) { return unit.inout(value, ec); },
        [&](const karvel::io_state &state, json &object, bool ok) {
            if (ok) say_when_no_relay(state.status);
            show_state(options)(state, object, ok);
        });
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
                for (int j = i; j < i + 16 && j < reply.count; j++) printf(" %02x", reply.bytes[(size_t)j]);
                printf("\n");
            }
            fflush(stdout);
        });
}

} // namespace tool
