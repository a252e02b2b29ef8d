// Failed logins counted by address (peer.h): after FAILURES within
// WINDOW the address's logins and tokens are refused for a while, first
// FIRST_BLOCK, doubling with each further block up to MAX_BLOCK. An address
// quiet for MAX_BLOCK after its last window or block starts again from
// nothing. At most MAX_PEERS addresses are kept. Time is passed in, so
// that tests need not wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace karveld::web {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int FAILURES = 5;
    static constexpr std::chrono::seconds WINDOW{60};
    static constexpr std::chrono::seconds FIRST_BLOCK{60};
    static constexpr std::chrono::seconds MAX_BLOCK{15 * 60};
    static constexpr std::size_t MAX_PEERS = 4096;

    // How much longer peer is refused, in whole seconds rounded up; zero
    // when it is not.
    std::chrono::seconds blocked(const std::string &peer, Clock::time_point now) const;

    // A failed login or a wrong token from peer, and what of it to log:
    // the first failure of each window, and a block when one begins.
    struct Failure {
        bool first_in_window = false;
        std::chrono::seconds block{0}; // > 0: a block begins, this long
    };
    Failure failed(const std::string &peer, Clock::time_point now);

    std::size_t size() const { return peers_.size(); }

private:
    struct Entry {
        Clock::time_point window_end{}, blocked_until{};
        int failures = 0;
        std::chrono::seconds next_block = FIRST_BLOCK;
    };
    static bool stale(const Entry &e, Clock::time_point now);
    void make_room(Clock::time_point now);
    std::map<std::string, Entry, std::less<>> peers_;
};

} // namespace karveld::web
