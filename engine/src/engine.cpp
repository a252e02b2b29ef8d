// The engine's façade: each call goes to its loops (shards.hpp) from the
// caller's loop thread; the commands and discovery are posted from any
// thread, the rest assert (in debug builds) that they are called in it.
#include "karvel/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "channels/rules.hpp"
#include "core.hpp"
#include "discovery.hpp"
#include "shards.hpp"

namespace karvel::engine {

struct Engine::Impl {
    std::shared_ptr<Shards> shards;
    Core &core;                   // the caller's loop's: discovery, failures, the thread rule
    std::unique_ptr<Rules> rules; // made by the first set_rules
};

Engine::Engine(boost::asio::io_context &loop, Options options) {
    auto shards = Shards::create(loop, std::move(options));
    Core &core = shards->local();
    impl_ = std::make_unique<Impl>(Impl{std::move(shards), core, nullptr});
}

Engine::~Engine() {
    assert(impl_->core.on_loop_thread());
    impl_->shards->stop();
    impl_->rules.reset();
}

void Engine::add_unit(UnitConfig config) {
    assert(impl_->core.on_loop_thread());
    impl_->shards->add(std::move(config));
}

void Engine::remove_unit(const std::string &id) {
    assert(impl_->core.on_loop_thread());
    impl_->shards->remove(id);
}

std::vector<UnitState> Engine::snapshot() const {
    assert(impl_->core.on_loop_thread());
    return impl_->shards->snapshot();
}

std::optional<UnitState> Engine::unit(const std::string &id) const {
    assert(impl_->core.on_loop_thread());
    return impl_->shards->unit(id);
}

std::unique_ptr<Subscription> Engine::subscribe(std::function<void(const std::vector<UnitState> &)> on_snapshot,
                                                std::function<void(const Event &)> on_event) {
    assert(impl_->core.on_loop_thread());
    return impl_->shards->subscribe(std::move(on_snapshot), std::move(on_event));
}

void Engine::set_outputs(const std::string &id, std::uint8_t value, Wait wait, CommandDone done, std::string source) {
    Command c;
    c.source = std::move(source);
    c.job = Job::set;
    c.mask = ALL_CHANNELS;
    c.values = value;
    c.done = std::move(done);
    if (value > ALL_CHANNELS) return impl_->core.post_failure(std::move(c), ENGINE_BAD_ARGUMENT);
    impl_->shards->post(id, std::move(c), wait);
}

void Engine::set_channels(const std::string &id, std::uint8_t mask, std::uint8_t values, Wait wait, CommandDone done,
                          std::string source) {
    Command c;
    c.source = std::move(source);
    c.job = Job::channels;
    c.mask = static_cast<std::uint8_t>(mask & ALL_CHANNELS);
    c.values = static_cast<std::uint8_t>(values & ALL_CHANNELS);
    c.done = std::move(done);
    impl_->shards->post(id, std::move(c), wait);
}

void Engine::pulse(const std::string &id, int channel, std::chrono::milliseconds length, Wait wait, CommandDone done,
                   std::string source) {
    Command c;
    c.source = std::move(source);
    c.job = Job::pulse;
    c.channel = channel;
    c.length = length;
    c.done = std::move(done);
    if (channel < 1 || channel > 7 || length.count() <= 0 || length > longest_pulse)
        return impl_->core.post_failure(std::move(c), ENGINE_BAD_ARGUMENT);
    c.mask = static_cast<std::uint8_t>(1u << (channel - 1));
    impl_->shards->post(id, std::move(c), wait);
}

void Engine::cover(const std::string &id, const std::string &cover_id, CoverAction action, int position, Wait wait,
                   CommandDone done, std::string source) {
    Command c;
    c.source = std::move(source);
    c.job = Job::cover;
    c.cover = cover_id;
    c.action = action;
    c.position = position;
    c.done = std::move(done);
    if (action == CoverAction::position && (position < 0 || position > 100))
        return impl_->core.post_failure(std::move(c), ENGINE_BAD_ARGUMENT);
    impl_->shards->post(id, std::move(c), wait);
}

void Engine::read_now(const std::string &id, Wait wait, CommandDone done) {
    Command c;
    c.job = Job::read;
    c.done = std::move(done);
    impl_->shards->post(id, std::move(c), wait);
}

void Engine::reset_count(const std::string &id, int channel, CommandDone done) {
    Command c;
    c.done = std::move(done);
    impl_->shards->post_work(id, std::move(c),
                             [id, channel](Core &core, Command &command) { core.reset_count(id, channel, command); });
}

void Engine::set_rules(std::vector<Rule> rules) {
    assert(impl_->core.on_loop_thread());
    if (!impl_->rules) impl_->rules = std::make_unique<Rules>(*this, impl_->core.shared_from_this(), *impl_->shards);
    impl_->rules->set(std::move(rules));
}

void Engine::discover(std::function<void(std::vector<Found>, int)> done) {
    auto core = impl_->core.shared_from_this();
    asio::co_spawn(
        core->loop,
        [](std::shared_ptr<Core> c, std::function<void(std::vector<Found>, int)> callback) -> awaitable<void> {
            Search search = co_await find_units(c->loop, c->options.networks, nullptr, c->options.log);
            if (!callback) co_return;
            if (c->stopped) co_return callback({}, ENGINE_STOPPED);
            callback(std::move(search.found), search.result);
        }(core, std::move(done)),
        asio::detached);
}

boost::asio::io_context &Engine::loop() { return impl_->core.loop; }

} // namespace karvel::engine
