// Channel behaviours not built yet: each answers as a refusal, so that
// callers link and fail clearly until it is.
#include <boost/asio/post.hpp>

#include "karvel/engine.hpp"

namespace karvel::engine {

namespace {

void refuse(boost::asio::io_context &loop, CommandDone done) {
    boost::asio::post(loop, [done = std::move(done)] {
        CommandResult r;
        r.result = ENGINE_BAD_ARGUMENT;
        if (done) done(r);
    });
}

} // namespace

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

void Engine::cover(const std::string &, const std::string &, CoverAction, int, Wait, CommandDone done, std::string) {
    refuse(loop(), std::move(done));
}

} // namespace karvel::engine
