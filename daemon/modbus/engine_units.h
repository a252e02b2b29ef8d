// The map's units in karveld: the engine's state and commands, each
// command's answer counted in the daemon's figures by source and result.
#pragma once

#include <karvel/engine.hpp>

#include "shared/figures.h"
#include "map.h"

namespace karveld::modbus {

// A command to an offline unit fails at once, as a Modbus client waits
// for its reply.
class EngineUnits : public Units {
public:
    // figures: where the commands are counted (may be null).
    explicit EngineUnits(karvel::engine::Engine &engine, Figures *figures = nullptr)
        : engine_(engine), figures_(figures) {}
    std::optional<karvel::engine::UnitState> unit(const std::string &id) const override { return engine_.unit(id); }
    void set_channels(const std::string &id, std::uint8_t mask, std::uint8_t values, karvel::engine::CommandDone done,
                      const std::string &source) override;
    void pulse(const std::string &id, int channel, std::chrono::milliseconds length, karvel::engine::CommandDone done,
               const std::string &source) override;

private:
    karvel::engine::CommandDone counted(karvel::engine::CommandDone done, const std::string &source) const;

    karvel::engine::Engine &engine_;
    Figures *figures_;
};

} // namespace karveld::modbus
