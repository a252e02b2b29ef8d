// The configuration's units in the engine: what SIGHUP changes.
#pragma once

#include <string>
#include <vector>

#include <karvel/engine.hpp>

#include "config/config.h"

namespace karveld {

namespace engine = karvel::engine;

struct UnitChanges {
    std::vector<std::string> added, removed, changed;
};

// Makes the engine drive exactly now's units: those missing from now are
// removed, new ones added, changed ones updated; unchanged ones keep
// running untouched. `before` is what the engine drove until now.
UnitChanges apply_units(engine::Engine &engine, const std::vector<UnitSection> &before,
                        const std::vector<UnitSection> &now);

} // namespace karveld
