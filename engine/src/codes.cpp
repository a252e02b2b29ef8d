// The names and descriptions of the engine's own codes, from the one list
// in karvel_engine_codes.h; every other code is the library's and keeps
// its name there.
#include "karvel/engine.hpp"

#include "karvel.hpp"

namespace karvel::engine {

const char *code_name(int code) {
    switch (code) {
#define KARVEL_ENGINE_NAME_CASE_(name, value, description) \
    case name: return #name;
        KARVEL_ENGINE_CODE_MAP(KARVEL_ENGINE_NAME_CASE_)
#undef KARVEL_ENGINE_NAME_CASE_
    default: return karvel::code_name(code);
    }
}

const char *code_description(int code) {
    switch (code) {
#define KARVEL_ENGINE_DESCRIPTION_CASE_(name, value, description) \
    case name: return description;
        KARVEL_ENGINE_CODE_MAP(KARVEL_ENGINE_DESCRIPTION_CASE_)
#undef KARVEL_ENGINE_DESCRIPTION_CASE_
    default: return karvel::code_description(code);
    }
}

} // namespace karvel::engine
