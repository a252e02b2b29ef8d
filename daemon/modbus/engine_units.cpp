#include "engine_units.h"

namespace karveld::modbus {

void EngineUnits::set_channels(const std::string &id, std::uint8_t mask, std::uint8_t values,
                               karvel::engine::CommandDone done, const std::string &source) {
    engine_.set_channels(id, mask, values, karvel::engine::Wait::none(), counted(std::move(done), source), source);
}

void EngineUnits::pulse(const std::string &id, int channel, std::chrono::milliseconds length,
                        karvel::engine::CommandDone done, const std::string &source) {
    engine_.pulse(id, channel, length, karvel::engine::Wait::none(), counted(std::move(done), source), source);
}

karvel::engine::CommandDone EngineUnits::counted(karvel::engine::CommandDone done, const std::string &source) const {
    if (!figures_) return done;
    return [figures = figures_, source, done = std::move(done)](const karvel::engine::CommandResult &r) {
        figures->answered(source, r.result);
        done(r);
    };
}

} // namespace karveld::modbus
