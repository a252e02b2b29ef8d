// Running an engine's loop in slices from a benchmark's main thread, so
// that it can look at what the engine did between them.
#ifndef KARVEL_BENCH_LOOP_SLICES_H
#define KARVEL_BENCH_LOOP_SLICES_H

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "bench_common.h"

namespace bench {

// Runs the loop in slices until done() holds or `limit` passes.
template <typename P>
bool run_until(boost::asio::io_context &io, P done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void run_for(boost::asio::io_context &io, std::chrono::milliseconds span) {
    run_until(
        io, [] { return false; }, span);
}

} // namespace bench

#endif
