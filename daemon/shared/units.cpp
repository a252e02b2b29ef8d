#include "units.h"

namespace karveld {

namespace {
const UnitSection *find(const std::vector<UnitSection> &units, const std::string &id) {
    for (const UnitSection &u : units)
        if (u.unit.id == id) return &u;
    return nullptr;
}
} // namespace

UnitChanges apply_units(engine::Engine &engine, const std::vector<UnitSection> &before,
                        const std::vector<UnitSection> &now) {
    UnitChanges changes;
    for (const UnitSection &old : before)
        if (!find(now, old.unit.id)) {
            engine.remove_unit(old.unit.id);
            changes.removed.push_back(old.unit.id);
        }
    for (const UnitSection &u : now) {
        const UnitSection *old = find(before, u.unit.id);
        if (old && same_unit(old->unit, u.unit)) continue;
        engine.add_unit(u.unit);
        (old ? changes.changed : changes.added).push_back(u.unit.id);
    }
    return changes;
}

} // namespace karveld
