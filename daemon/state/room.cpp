#include "room.h"

#include <vector>

namespace karveld::state {

namespace {

std::optional<std::uint8_t> outputs_of(const std::string &text) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int v = std::stoi(text);
    if (v > 127) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

} // namespace

StateRoom::StateRoom(Daemon &daemon) : engine_(daemon.engine), config_(daemon.config), log_(daemon.log) {
    const Config &config = daemon.config;
    boost::asio::io_context &loop = daemon.loop;
    Log &log = daemon.log;
    Options o;
    o.dir = config.daemon.state_dir;
    o.scope = config.daemon.id;
    std::string file = o.dir + "/" + Store::file_name;
    o.trouble = [&log, file](const std::string &why) {
        if (why.empty()) log.note("state: " + file + " is written again");
        else log.err("state: cannot write " + file + ": " + why + "; kept, tried again");
    };
    store_ = std::make_unique<Store>(loop, o);
    // Units taken out of the file while the daemon was stopped are forgotten.
    std::vector<std::string> gone;
    for (const auto &[id, value] : store_->table(kinds::outputs))
        if (!config.find_unit(id)) gone.push_back(id);
    for (const std::string &id : gone) store_->erase(kinds::outputs, id);
    daemon.memory = store_.get();
}

void StateRoom::remember(Config &config) const {
    for (UnitSection &u : config.units)
        if (std::optional<std::string> text = store_->get(kinds::outputs, u.unit.id))
            u.unit.commanded = outputs_of(*text);
}

void StateRoom::start() {
    subscription_ = engine_.subscribe({}, guard_.wrap([this](const engine::Event &e) { event(e); }));
}

void StateRoom::event(const engine::Event &e) {
    if (e.kind == engine::EventKind::unit_removed) {
        // A unit that moved to another address comes back at once: it keeps its outputs.
        if (!config_.find_unit(e.unit)) store_->erase(kinds::outputs, e.unit);
        return;
    }
    if (e.state.commanded) store_->put(kinds::outputs, e.unit, std::to_string(*e.state.commanded));
}

void StateRoom::stop(std::function<void()> done) {
    subscription_.reset();
    store_->sync([done = std::move(done)](bool) { done(); });
}

// state_dir waits for a restart; the units follow.
void StateRoom::reload(const Config &config) {
    const DaemonSection keep = config_.daemon;
    config_ = config;
    config_.daemon = keep;
}

} // namespace karveld::state
