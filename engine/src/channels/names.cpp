// The names of the channel behaviours' states, as the rooms show them.
#include "karvel/engine.hpp"

namespace karvel::engine {

const char *cover_motion_name(CoverMotion motion) {
    switch (motion) {
    case CoverMotion::stopped: return "stopped";
    case CoverMotion::opening: return "opening";
    case CoverMotion::closing: return "closing";
    case CoverMotion::open: return "open";
    case CoverMotion::closed: return "closed";
    }
    return "stopped";
}

const char *press_name(Press press) {
    switch (press) {
    case Press::single: return "single";
    case Press::double_press: return "double";
    case Press::long_press: return "long";
    }
    return "single";
}

} // namespace karvel::engine
