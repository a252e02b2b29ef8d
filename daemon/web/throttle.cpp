#include "throttle.h"

#include <algorithm>

namespace karveld::web {

std::chrono::seconds LoginThrottle::blocked(const std::string &peer, Clock::time_point now) const {
    auto it = peers_.find(peer);
    if (it == peers_.end() || now >= it->second.blocked_until) return std::chrono::seconds(0);
    return std::chrono::ceil<std::chrono::seconds>(it->second.blocked_until - now);
}

bool LoginThrottle::stale(const Entry &e, Clock::time_point now) {
    return now >= std::max(e.window_end, e.blocked_until) + MAX_BLOCK;
}

// Stale entries go first; when all are live, the one whose window ended
// first among those not blocked, so that a flood of new addresses can't
// lift a block.
void LoginThrottle::make_room(Clock::time_point now) {
    for (auto it = peers_.begin(); it != peers_.end();) it = stale(it->second, now) ? peers_.erase(it) : std::next(it);
    if (peers_.size() < MAX_PEERS) return;
    auto victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        bool blocked = now < it->second.blocked_until;
        if (victim == peers_.end()) {
            victim = it;
            continue;
        }
        bool victim_blocked = now < victim->second.blocked_until;
        if ((victim_blocked && !blocked) ||
            (victim_blocked == blocked && it->second.window_end < victim->second.window_end))
            victim = it;
    }
    peers_.erase(victim);
}

LoginThrottle::Failure LoginThrottle::failed(const std::string &peer, Clock::time_point now) {
    auto it = peers_.find(peer);
    if (it != peers_.end() && stale(it->second, now)) {
        peers_.erase(it);
        it = peers_.end();
    }
    if (it == peers_.end()) {
        if (peers_.size() >= MAX_PEERS) make_room(now);
        it = peers_.emplace(peer, Entry{}).first;
    }
    Entry &e = it->second;
    Failure out;
    if (now >= e.window_end) {
        e.window_end = now + WINDOW;
        e.failures = 0;
        out.first_in_window = true;
    }
    if (++e.failures >= FAILURES && now >= e.blocked_until) {
        out.block = e.next_block;
        e.blocked_until = now + e.next_block;
        e.next_block = std::min(e.next_block * 2, MAX_BLOCK);
        // The count starts again once the block is over.
        e.failures = 0;
        e.window_end = e.blocked_until;
    }
    return out;
}

} // namespace karveld::web
