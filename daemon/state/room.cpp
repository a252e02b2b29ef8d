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

std::optional<std::uint64_t> count_of(const std::string &text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

std::string count_key(const std::string &unit, int channel) { return unit + ":" + std::to_string(channel); }

// Whether config counts channel N of the unit that key ("UNIT:N") names.
bool counted(const Config &config, const std::string &key) {
    const std::size_t colon = key.rfind(':');
    if (colon == std::string::npos || colon + 2 != key.size() || key[colon + 1] < '1' || key[colon + 1] > '7')
        return false;
    const UnitSection *u = config.find_unit(key.substr(0, colon));
    return u && u->unit.per_channel[static_cast<std::size_t>(key[colon + 1] - '1')].count;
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
    // So are the counts of channels no longer counted.
    gone.clear();
    for (const auto &[key, value] : store_->table(kinds::counts))
        if (!counted(config, key)) gone.push_back(key);
    for (const std::string &key : gone) store_->erase(kinds::counts, key);
    daemon.memory = store_.get();
}

void StateRoom::remember(Config &config) const {
    for (UnitSection &u : config.units) {
        if (std::optional<std::string> text = store_->get(kinds::outputs, u.unit.id))
            u.unit.commanded = outputs_of(*text);
        for (int ch = 1; ch <= 7; ch++) {
            std::optional<std::string> text = store_->get(kinds::counts, count_key(u.unit.id, ch));
            std::optional<std::uint64_t> count = text ? count_of(*text) : std::nullopt;
            if (count) u.unit.counts[static_cast<std::size_t>(ch - 1)] = *count;
        }
    }
}

void StateRoom::start() {
    subscription_ = engine_.subscribe({}, guard_.wrap([this](const engine::Event &e) { event(e); }));
}

void StateRoom::event(const engine::Event &e) {
    if (e.kind == engine::EventKind::unit_removed) {
        // A unit that moved to another address comes back at once: it keeps its outputs and counts.
        if (config_.find_unit(e.unit)) return;
        store_->erase(kinds::outputs, e.unit);
        for (int ch = 1; ch <= 7; ch++) store_->erase(kinds::counts, count_key(e.unit, ch));
        return;
    }
    // Each count as it changes; the store gathers them into one write.
    if (e.kind == engine::EventKind::count_changed && e.channel >= 1 && e.channel <= 7)
        store_->put(kinds::counts, count_key(e.unit, e.channel),
                    std::to_string(e.state.counts[static_cast<std::size_t>(e.channel - 1)]));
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
