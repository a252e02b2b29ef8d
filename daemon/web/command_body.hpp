// The body of POST /api/units/U/channels/N read into the command it asks
// for, or the reason it asks for none. Pure: the route and the fuzz target
// (fuzz/command_body_fuzz.cpp) call the same function.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <karvel/engine.hpp>

namespace karvel::web {

struct ChannelCommand {
    std::optional<bool> on;             // {"state": "on"|"off"}
    std::chrono::milliseconds pulse{0}; // {"pulse_ms": N}, 1 to Engine::longest_pulse, when on is empty
};

struct ChannelBody {
    std::optional<ChannelCommand> command;
    std::string error; // why there is no command, for a 400
};

// Never throws for any text: bad JSON, a number no type can hold and a
// body of the wrong shape all come back as an error.
ChannelBody parse_channel_body(std::string_view text);

} // namespace karvel::web
