// The bodies of the page's commands read into the command they ask for, or
// the reason they ask for none. Pure: the routes and the fuzz target
// (fuzz/command_body_fuzz.cpp) call the same functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <karvel/engine.hpp>

namespace karveld::web {

namespace engine = karvel::engine;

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

// POST /api/units/U/covers/C: {"action": "open"|"close"|"stop"|"toggle"}
// or {"position": 0..100}.
struct CoverCommand {
    engine::CoverAction action = engine::CoverAction::stop;
    int position = 0; // action position only
};

struct CoverBody {
    std::optional<CoverCommand> command;
    std::string error;
};
CoverBody parse_cover_body(std::string_view text);

// POST /api/units/U/channels/N/count: {"count": 0}, the one value a count
// is set to. "" when it is that, else why not; never throws either.
std::string count_body_error(std::string_view text);

} // namespace karveld::web
