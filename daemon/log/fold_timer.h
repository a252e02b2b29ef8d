// Ends the log's folding windows on time: a timer on the loop writes each
// window's count when it ends, though no further line comes.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "log.h"

namespace karveld {

class FoldTimer {
public:
    FoldTimer(boost::asio::io_context &loop, Log &log);
    ~FoldTimer(); // writes the counts of the windows still open
    FoldTimer(const FoldTimer &) = delete;
    FoldTimer &operator=(const FoldTimer &) = delete;

private:
    struct State;
    std::shared_ptr<State> state_; // held weakly by the handlers, which may outlive it
};

} // namespace karveld
