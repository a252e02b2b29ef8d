// The body of a channel command (daemon/web/command_body.h) on any
// text, as POST /api/units/U/channels/N reads it: no exception escapes;
// the outcome is a command or a reason, never both; a command's pulse is
// within its bounds; and a command, spelt again as JSON, reads back as
// itself, as does the text inside white space. A cover's and a count's
// bodies (POST /api/units/U/covers/C, /channels/N/count) read the same
// text without an exception either.
#include <string>

#include "command_body.h"
#include "fuzz_input.h"

namespace {

using karveld::web::ChannelBody;
using karveld::web::ChannelCommand;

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
    ChannelBody body = karveld::web::parse_channel_body(text);
    FUZZ_CHECK(body.command.has_value() != !body.error.empty());
    if (body.command) {
        const ChannelCommand &c = *body.command;
        if (!c.on) FUZZ_CHECK(c.pulse.count() >= 1 && c.pulse <= karvel::engine::Engine::longest_pulse);
        ChannelBody again = karveld::web::parse_channel_body(spelt(c));
        FUZZ_CHECK(same(body, again));
    }
    FUZZ_CHECK(same(body, karveld::web::parse_channel_body(" \n" + text + "\t ")));
    // A cover's and a count's bodies on the same text: a command or a
    // reason, a position within 0..100.
    karveld::web::CoverBody cover = karveld::web::parse_cover_body(text);
    FUZZ_CHECK(cover.command.has_value() != !cover.error.empty());
    if (cover.command) FUZZ_CHECK(cover.command->position >= 0 && cover.command->position <= 100);
    (void)karveld::web::count_body_error(text);
    return 0;
}
