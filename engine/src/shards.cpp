// The engine's loops and what crosses between them: units placed on the
// least loaded loop, their commands routed to it from any thread, and
// their events, answers and log lines carried back to the caller's loop.
#include "shards.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace karvel::engine {

namespace {

constexpr std::size_t MOST_LOOPS = 64;       // an explicit Options::threads is cut to this
constexpr std::size_t MOST_AUTOMATIC = 8;    // the automatic count's bound, whatever the cores
constexpr std::size_t UNITS_PER_LOOP = 100;  // the automatic count starts a loop per this many units
constexpr std::uint64_t FILES_RESERVED = 64; // beside one a unit: streams, loops, searches, the host's own

// A remote unit's state until its first event: what add gives it.
UnitState first_state(const UnitConfig &c) {
    UnitState s;
    s.id = c.id;
    s.name = c.name.empty() ? c.id : c.name;
    s.ip = c.ip;
    s.mac = c.mac;
    s.channels = c.channels;
    s.commanded = c.commanded;
    s.counted = channels_with(c, &ChannelConfig::count);
    for (std::size_t ch = 0; ch < 7; ch++)
        if (s.counted & (1u << ch)) s.counts[ch] = c.counts[ch];
    for (const CoverConfig &cover : c.covers)
        s.covers.push_back(CoverState{cover.id, CoverMotion::stopped, std::nullopt});
    return s;
}

} // namespace

Outbox::~Outbox() { answer_all(); }

void Outbox::push(Item item) {
    std::unique_lock lock(mutex_);
    // The event carries a newer state than the one kept: it stands instead.
    if (item.kind == Kind::event) {
        if (auto it = latest_.find(item.generation); it != latest_.end()) {
            if (item.event && item.event->kind == EventKind::unit_removed) latest_.erase(it);
            else it->second.fresh = false;
        }
    }
    items_.push_back(std::move(item));
    schedule(lock);
}

void Outbox::state(std::uint64_t generation, const UnitState &s) {
    std::unique_lock lock(mutex_);
    Latest &l = latest_[generation];
    l.state = s; // assigned: the strings' and covers' memory is kept
    if (!l.fresh) fresh_.push_back(generation);
    l.fresh = true;
    schedule(lock);
}

// One drain on the caller's loop for whatever gathers until it runs.
void Outbox::schedule(std::unique_lock<std::mutex> &lock) {
    if (scheduled_) return;
    scheduled_ = true;
    lock.unlock();
    asio::post(front, [self = shared_from_this()] {
        if (auto shards = self->owner.lock()) shards->drain(*self);
        else self->answer_all();
    });
}

void Outbox::take(std::vector<Item> &items, std::vector<std::pair<std::uint64_t, UnitState>> &latest,
                  std::size_t *latest_count) {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    std::size_t n = 0;
    for (std::uint64_t generation : fresh_) {
        auto it = latest_.find(generation);
        if (it == latest_.end() || !it->second.fresh) continue;
        it->second.fresh = false;
        if (n < latest.size()) {
            latest[n].first = generation;
            latest[n].second = it->second.state;
        } else {
            latest.emplace_back(generation, it->second.state);
        }
        n++;
    }
    fresh_.clear();
    *latest_count = n;
    scheduled_ = false;
}

void Outbox::answer_all() {
    std::vector<Item> items;
    std::vector<std::pair<std::uint64_t, UnitState>> latest;
    std::size_t n = 0;
    take(items, latest, &n);
    for (Item &i : items) {
        CommandDone done = std::move(i.done);
        if (done) done(i.result);
    }
}

std::shared_ptr<Shards> Shards::create(asio::io_context &loop, Options options) {
    auto shards = std::make_shared<Shards>(loop, std::move(options));
    if (!shards->automatic_)
        while (1 + shards->remote_.size() < shards->most_loops_) shards->start_loop();
    return shards;
}

Shards::Shards(asio::io_context &loop, Options options)
    : loop_(loop), options_(std::move(options)), core_(std::make_shared<Core>(loop, options_)) {
    if (std::string why = raise_file_limit(); !why.empty() && options_.log)
        options_.log("engine: the open-file limit was not raised: " + why);
    const FileLimits limits = file_limits();
    soft_ = limits.soft;
    hard_ = limits.hard;
    automatic_ = options_.threads == 0;
    if (automatic_) most_loops_ = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MOST_AUTOMATIC);
    else most_loops_ = std::min<std::size_t>(options_.threads, MOST_LOOPS);
}

void Shards::start_loop() {
    auto shard = std::make_unique<Shard>();
    Shard *s = shard.get();
    s->outbox = std::make_shared<Outbox>(loop_, weak_from_this());
    Options o = options_;
    // Its log lines go out on the caller's loop, in order with its events.
    if (o.log)
        o.log = [box = s->outbox](const std::string &line) {
            Outbox::Item i;
            i.kind = Outbox::Kind::line;
            i.line = line;
            box->push(std::move(i));
        };
    s->core = std::make_shared<Core>(s->io, std::move(o));
    s->core->exchanged = [s](const Unit &u) {
        if (auto it = s->generations.find(u.config.id); it != s->generations.end())
            s->outbox->state(it->second, u.state);
    };
    s->forward = s->core->add_subscriber([s](const Event &ev) {
        Outbox::Item i;
        i.kind = Outbox::Kind::event;
        if (auto it = s->generations.find(ev.unit); it != s->generations.end()) i.generation = it->second;
        i.event = ev;
        s->outbox->push(std::move(i));
    });
    s->thread = std::thread([s] { s->io.run(); });
    remote_.push_back(std::move(shard));
}

// The loop for a new unit: a new one when the automatic count allows it,
// else the started loop with the fewest units; the caller's loop, which
// also delivers every event, only when it has fewer than each other one.
std::size_t Shards::place() {
    const std::size_t loops = 1 + remote_.size();
    if (automatic_ && loops < most_loops_ && routes_.size() + 1 > loops * UNITS_PER_LOOP) {
        start_loop();
        return remote_.size();
    }
    std::size_t best = 0, fewest = local_units_ + 1;
    for (std::size_t k = 0; k < remote_.size(); k++)
        if (remote_[k]->units < fewest) best = k + 1, fewest = remote_[k]->units;
    return fewest > local_units_ ? 0 : best;
}

// A new unit's open file: within the hard limit (the soft one raised to
// it when needed), else ENGINE_FILE_LIMIT and one line saying the figures.
int Shards::files_check(const std::string &id) {
    const std::uint64_t need = files_used_ + 1 + FILES_RESERVED;
    if (need > soft_ && soft_ < hard_) {
        raise_file_limit();
        const FileLimits limits = file_limits();
        soft_ = limits.soft;
        hard_ = limits.hard;
    }
    if (need <= hard_) {
        files_used_++;
        return 0;
    }
    if (!files_logged_ && options_.log)
        options_.log("engine: unit " + id + " needs " + std::to_string(need) + " open files, the hard limit is " +
                     std::to_string(hard_) + "; it and every unit added beyond it stay offline (" +
                     code_name(ENGINE_FILE_LIMIT) + ")");
    files_logged_ = true;
    return ENGINE_FILE_LIMIT;
}

void Shards::add(UnitConfig config) {
    const std::string id = config.id;
    auto found = routes_.find(id);
    const bool fresh = found == routes_.end();
    Route r;
    int refused = 0;
    if (!fresh) {
        r = found->second;
        Entry &e = order_.at(r.generation);
        refused = e.refused ? int{ENGINE_FILE_LIMIT} : 0;
        e.config = config;
    } else {
        r.generation = ++generation_;
        // A unit whose removal is still on its way goes back to that loop,
        // so that its events stay in order.
        if (auto gone = leaving_.find(id); gone != leaving_.end()) {
            r.shard = gone->second.shard;
            leaving_.erase(gone);
        } else {
            r.shard = place();
        }
        refused = files_check(id);
        Entry e;
        e.id = id;
        e.shard = r.shard;
        e.refused = refused != 0;
        e.config = config;
        if (r.shard != 0) e.mirror = first_state(config);
        order_.emplace(r.generation, std::move(e));
        if (r.shard == 0) local_units_++;
        else (r.remote = remote_[r.shard - 1].get())->units++;
    }
    if (r.shard == 0) {
        // Known before its unit_added event, which goes out at once.
        if (fresh) {
            std::lock_guard lock(routes_mutex_);
            routes_[id] = r;
        }
        return core_->add(std::move(config), refused);
    }
    Shard *s = r.remote;
    asio::post(s->io, [s, c = std::move(config), generation = r.generation, refused]() mutable {
        s->generations[c.id] = generation;
        s->core->add(std::move(c), refused);
    });
    // Routed after the add is posted: a command that finds the route comes after it.
    if (fresh) {
        std::lock_guard lock(routes_mutex_);
        routes_[id] = r;
    }
}

void Shards::remove(const std::string &id) {
    auto found = routes_.find(id);
    if (found == routes_.end()) return;
    const Route r = found->second;
    {
        std::lock_guard lock(routes_mutex_);
        routes_.erase(found);
    }
    auto entry = order_.find(r.generation);
    if (!entry->second.refused) files_used_--;
    order_.erase(entry);
    if (r.shard == 0) {
        local_units_--;
        return core_->remove(id);
    }
    Shard *s = r.remote;
    s->units--;
    leaving_[id] = r;
    asio::post(s->io, [s, id] {
        s->core->remove(id);
        s->generations.erase(id);
    });
}

std::vector<UnitState> Shards::snapshot() const {
    if (remote_.empty()) return core_->snapshot();
    std::vector<UnitState> all;
    all.reserve(order_.size());
    for (const auto &[generation, e] : order_) {
        if (e.shard != 0) all.push_back(e.mirror);
        else if (auto u = core_->find(e.id)) all.push_back(u->state);
    }
    return all;
}

std::optional<UnitState> Shards::unit(const std::string &id) const {
    auto found = routes_.find(id);
    if (found == routes_.end()) return std::nullopt;
    if (found->second.shard != 0) return order_.at(found->second.generation).mirror;
    auto u = core_->find(id);
    if (!u) return std::nullopt;
    return u->state;
}

const UnitConfig *Shards::config(const std::string &id) const {
    auto found = routes_.find(id);
    return found == routes_.end() ? nullptr : &order_.at(found->second.generation).config;
}

std::unique_ptr<Subscription> Shards::subscribe(std::function<void(const std::vector<UnitState> &)> on_snapshot,
                                                std::function<void(const Event &)> on_event) {
    if (on_snapshot) on_snapshot(snapshot());
    return core_->add_subscriber(std::move(on_event));
}

Shard *Shards::route(const std::string &id) const {
    std::lock_guard lock(routes_mutex_);
    auto found = routes_.find(id);
    return found == routes_.end() ? nullptr : found->second.remote;
}

// Answered on the unit's loop, delivered on the caller's.
void Shards::answer_there(Shard &s, Command &command) {
    if (!command.done) return;
    command.done = [box = s.outbox, done = std::move(command.done)](const CommandResult &result) {
        Outbox::Item i;
        i.kind = Outbox::Kind::answer;
        i.done = done;
        i.result = result;
        box->push(std::move(i));
    };
}

void Shards::post(const std::string &id, Command command, Wait wait) {
    Shard *s = route(id);
    if (!s) return core_->post(id, std::move(command), wait);
    answer_there(*s, command);
    s->core->post(id, std::move(command), wait);
}

void Shards::post_work(const std::string &id, Command command, std::function<void(Core &, Command &)> work) {
    Shard *s = route(id);
    if (!s) return core_->post_work(std::move(command), std::move(work));
    answer_there(*s, command);
    s->core->post_work(std::move(command), std::move(work));
}

void Shards::drain(Outbox &box) {
    std::vector<Outbox::Item> items;
    std::size_t fresh = 0;
    box.take(items, box.drained, &fresh);
    for (Outbox::Item &i : items) {
        switch (i.kind) {
        case Outbox::Kind::answer: {
            CommandDone done = std::move(i.done);
            if (done) done(i.result);
            break;
        }
        case Outbox::Kind::line:
            if (options_.log) options_.log(i.line);
            break;
        case Outbox::Kind::event: {
            const Event &ev = *i.event;
            // The mirror first, so that a subscriber reads the state after the event.
            if (auto e = order_.find(i.generation); e != order_.end()) e->second.mirror = ev.state;
            if (ev.kind == EventKind::unit_removed)
                if (auto gone = leaving_.find(ev.unit);
                    gone != leaving_.end() && gone->second.generation == i.generation)
                    leaving_.erase(gone);
            core_->publish(ev);
            break;
        }
        }
    }
    for (std::size_t k = 0; k < fresh; k++) {
        const auto &[generation, state] = box.drained[k];
        if (auto e = order_.find(generation); e != order_.end()) e->second.mirror = state;
    }
}

void Shards::stop() {
    if (stopped_) return;
    stopped_ = true;
    core_->stop();
    for (auto &shard : remote_) {
        Shard *s = shard.get();
        asio::post(s->io, [s] {
            s->core->stop();
            s->io.stop();
        });
        s->work.reset();
    }
    for (auto &shard : remote_) shard->thread.join();
    // Each loop's leftovers (commands posted, never run) answer as it goes,
    // into its outbox; the answers are given here, in the caller's thread.
    std::vector<std::shared_ptr<Outbox>> boxes;
    for (auto &shard : remote_) boxes.push_back(shard->outbox);
    {
        std::lock_guard lock(routes_mutex_);
        routes_.clear();
    }
    remote_.clear();
    for (auto &box : boxes) drain(*box);
}

} // namespace karvel::engine
