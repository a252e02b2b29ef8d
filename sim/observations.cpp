// What a unit lets a test observe: its connections, queries, dialogues and
// log lines, and waits for them.
#include <chrono>

#include "unit_impl.h"

namespace karvel_sim {

namespace {
bool wait_until(const Unit::Impl &u, int timeout_ms, const std::function<bool()> &ready) {
    std::unique_lock<std::mutex> lock(u.mu);
    return u.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}
} // namespace

int Unit::pin_connection_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->pin_total;
}

std::vector<PinConnection> Unit::pin_connections() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return std::vector<PinConnection>(impl_->pin_conns.begin(), impl_->pin_conns.end());
}

PinConnection Unit::last_pin_connection() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->pin_conns.empty() ? PinConnection() : impl_->pin_conns.back();
}

std::vector<Latch> Unit::latches() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return std::vector<Latch>(impl_->latches.begin(), impl_->latches.end());
}

bool Unit::wait_pin_connections(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->pin_total >= count; });
}

bool Unit::wait_pin_accepts(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->pin_accepted >= count; });
}

int Unit::discovery_query_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->disc_queries;
}

int Unit::discovery_answer_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->disc_answers;
}

bool Unit::wait_discovery_queries(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->disc_queries >= count; });
}

int Unit::probe_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->probes;
}

bool Unit::wait_probes(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->probes >= count; });
}

int Unit::setup_dialogue_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->setups;
}

SetupOutcome Unit::last_setup_outcome() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->outcome;
}

std::vector<std::string> Unit::setup_lines() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->setup_lines;
}

bool Unit::wait_setup_dialogues(int count, int timeout_ms) const {
    return wait_until(*impl_, timeout_ms, [&] { return impl_->setups >= count; });
}

std::vector<std::string> Unit::log_lines() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return std::vector<std::string>(impl_->logs.begin(), impl_->logs.end());
}

void Unit::clear_observations() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl &u = *impl_;
    u.pin_conns.clear();
    u.latches.clear();
    u.pin_total = u.pin_accepted = 0;
    u.disc_queries = u.disc_answers = u.probes = u.setups = 0;
    u.outcome = SetupOutcome();
    u.setup_lines.clear();
    u.logs.clear();
}

} // namespace karvel_sim
