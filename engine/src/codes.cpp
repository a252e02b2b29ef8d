// The names and descriptions of the engine's own codes; every other code
// is the library's and keeps its name there.
#include "karvel/engine.hpp"

#include "karvel.hpp"

namespace karvel::engine {

namespace {

// Turns a result code into its name or its description. Both lookups scan one constant table and
// hand a code that is not in it to the library's function of the same name, so a caller need not
// know which side a code came from.
struct EngineCode {
    int code;
    const char *name, *description;
};

// A code without a row here is taken for one of the library's.
constexpr EngineCode engine_codes[] = {
    {ENGINE_UNIT_OFFLINE, "ENGINE_UNIT_OFFLINE", "the unit is offline and the command did not ask to wait"},
    {ENGINE_UNKNOWN_UNIT, "ENGINE_UNKNOWN_UNIT", "no unit with that id"},
    {ENGINE_UNIT_REMOVED, "ENGINE_UNIT_REMOVED", "the unit was removed while the command waited"},
    {ENGINE_NOT_A_RELAY, "ENGINE_NOT_A_RELAY", "the channel is a photocoupler input, not a relay"},
    {ENGINE_BAD_ARGUMENT, "ENGINE_BAD_ARGUMENT",
     "a channel outside 1..7, a value outside 0..127 or a pulse of no length"},
    {ENGINE_DEADLINE, "ENGINE_DEADLINE", "the command's wait ran out before it could run"},
    {ENGINE_EXCHANGE_DEADLINE, "ENGINE_EXCHANGE_DEADLINE", "the exchange's overall deadline passed (a trickling unit)"},
    {ENGINE_STOPPED, "ENGINE_STOPPED", "the engine stopped before the command ran"},
    {ENGINE_BUSY, "ENGINE_BUSY", "the unit's queue is full (64 commands wait already)"},
};

// Null means the code is not the engine's; of two rows with one code, the first would win.
const EngineCode *find_engine_code(int code) {
    for (const EngineCode &c : engine_codes)
        if (c.code == code) return &c;
    return nullptr;
}

} // namespace

const char *code_name(int code) {
    const EngineCode *c = find_engine_code(code);
    // The karvel:: is needed: a bare code_name would find this function again and recurse without
    // end.
    return c ? c->name : karvel::code_name(code);
}

const char *code_description(int code) {
    const EngineCode *c = find_engine_code(code);
    return c ? c->description : karvel::code_description(code);
}

} // namespace karvel::engine
