// The body of a channel command (daemon/web/command_body.hpp) on any
// text, as POST /api/units/U/channels/N reads it: no exception escapes;
// the outcome is a command or a reason, never both; a command's pulse is
// within its bounds; and a command, spelt again as JSON, reads back as
// itself, as does the text inside white space.
#include <string>

#include "command_body.hpp"
#include "fuzz_input.h"

namespace {

using karvel::web::ChannelBody;
using karvel::web::ChannelCommand;

std::string spelt(const ChannelCommand &c) {
    if (c.on) return *c.on ? "{\"state\":\"on\"}" : "{\"state\":\"off\"}";
    return "{\"pulse_ms\":" + std::to_string(c.pulse.count()) + "}";
}

bool same(const ChannelBody &a, const ChannelBody &b) {
    if (a.command.has_value() != b.command.has_value()) return false;
    if (!a.command) return true;
    return a.command->on == b.command->on && a.command->pulse == b.command->pulse;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    ChannelBody body = karvel::web::parse_channel_body(text);
    FUZZ_CHECK(body.command.has_value() != !body.error.empty());
    if (body.command) {
        const ChannelCommand &c = *body.command;
        if (!c.on) FUZZ_CHECK(c.pulse.count() >= 1 && c.pulse <= karvel::engine::Engine::longest_pulse);
        ChannelBody again = karvel::web::parse_channel_body(spelt(c));
        FUZZ_CHECK(same(body, again));
    }
    FUZZ_CHECK(same(body, karvel::web::parse_channel_body(" \n" + text + "\t ")));
    return 0;
}
