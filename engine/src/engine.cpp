// The engine's first cut: the API in place, every command answered at once.
#include "karvel/engine.hpp"

namespace karvel::engine {

const char *code_name(int) { return "?"; }
const char *code_description(int) { return ""; }

struct Engine::Impl {
    boost::asio::io_context &loop;
    Options options;
};

Engine::Engine(boost::asio::io_context &loop, Options options)
    : impl_(std::make_unique<Impl>(Impl{loop, std::move(options)})) {}
Engine::~Engine() = default;

void Engine::add_unit(UnitConfig) {}
void Engine::remove_unit(const std::string &) {}
std::vector<UnitState> Engine::snapshot() const { return {}; }
std::optional<UnitState> Engine::unit(const std::string &) const { return std::nullopt; }

std::unique_ptr<Subscription> Engine::subscribe(std::function<void(const std::vector<UnitState> &)> on_snapshot,
                                                std::function<void(const Event &)>) {
    if (on_snapshot) on_snapshot({});
    return std::make_unique<Subscription>();
}

void Engine::set_outputs(const std::string &, std::uint8_t, Wait, CommandDone done) {
    if (done) done(CommandResult{ENGINE_UNKNOWN_UNIT});
}
void Engine::set_channels(const std::string &, std::uint8_t, std::uint8_t, Wait, CommandDone done) {
    if (done) done(CommandResult{ENGINE_UNKNOWN_UNIT});
}
void Engine::pulse(const std::string &, int, std::chrono::milliseconds, Wait, CommandDone done) {
    if (done) done(CommandResult{ENGINE_UNKNOWN_UNIT});
}
void Engine::read_now(const std::string &, Wait, CommandDone done) {
    if (done) done(CommandResult{ENGINE_UNKNOWN_UNIT});
}
void Engine::discover(std::function<void(std::vector<Found>, int)> done) {
    if (done) done({}, 0);
}

boost::asio::io_context &Engine::loop() { return impl_->loop; }

}  // namespace karvel::engine
