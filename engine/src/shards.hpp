// The engine's loops: the caller's own first, then loops on threads of
// their own, started as units need them. A unit lives on one loop for its
// life; what it emits there, and its commands' answers, come back to the
// caller's loop in order, where a mirror keeps each unit's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core.hpp"

namespace karvel::engine {

class Shards;

// The process's limits of open files now (files.cpp); UINT64_MAX: none.
struct FileLimits {
    std::uint64_t soft = 0, hard = 0;
};
FileLimits file_limits();

// What a loop of its own hands to the caller's loop: events, answers and
// log lines in the order they happened, and each unit's latest state.
struct Outbox : std::enable_shared_from_this<Outbox> {
    enum class Kind { event, answer, line };
    struct Item {
        Kind kind = Kind::event;
        std::uint64_t generation = 0; // the unit's, for an event
        std::optional<Event> event;
        CommandDone done;
        CommandResult result;
        std::string line;
    };

    Outbox(asio::io_context &loop, std::weak_ptr<Shards> shards) : front(loop), owner(std::move(shards)) {}
    ~Outbox(); // answers what was never delivered, so that each command is answered once

    void push(Item item);
    // A unit's state after an exchange; it stands only until the unit's next event.
    void state(std::uint64_t generation, const UnitState &s);
    // The items, and in `latest` the states that stand (pairs of the unit's
    // generation and state, the first `*latest_count` of them): the
    // vector's elements are assigned, not made, so that their memory serves
    // every drain.
    void take(std::vector<Item> &items, std::vector<std::pair<std::uint64_t, UnitState>> &latest,
              std::size_t *latest_count);
    void answer_all(); // the answers left, when no caller's loop takes them any more

    asio::io_context &front;
    std::weak_ptr<Shards> owner;
    // The caller's loop's own: the states of a drain, their memory kept.
    std::vector<std::pair<std::uint64_t, UnitState>> drained;

private:
    void schedule(std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::vector<Item> items_;
    // Each unit's latest state, kept for its life so that an exchange's
    // state takes no new memory; `fresh` until an event or a drain takes it.
    struct Latest {
        UnitState state;
        bool fresh = false;
    };
    std::unordered_map<std::uint64_t, Latest> latest_;
    std::vector<std::uint64_t> fresh_; // the units whose state became fresh, once each
    bool scheduled_ = false;
};

// A loop of its own: its io_context, its thread and the core of its units.
struct Shard {
    std::shared_ptr<Outbox> outbox;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<Core> core;
    std::unique_ptr<Subscription> forward; // its events, into the outbox
    // Each of its units' generation, for what it hands back; its thread only.
    std::unordered_map<std::string, std::uint64_t> generations;
    std::size_t units = 0; // the caller's thread only
    std::thread thread;
};

class Shards : public std::enable_shared_from_this<Shards> {
public:
    static std::shared_ptr<Shards> create(asio::io_context &loop, Options options);
    Shards(asio::io_context &loop, Options options);

    Core &local() { return *core_; }

    // The caller's loop thread only.
    void add(UnitConfig config);
    void remove(const std::string &id);
    std::vector<UnitState> snapshot() const;
    std::optional<UnitState> unit(const std::string &id) const;
    const UnitConfig *config(const std::string &id) const; // as last added; null: no such unit
    std::unique_ptr<Subscription> subscribe(std::function<void(const std::vector<UnitState> &)> on_snapshot,
                                            std::function<void(const Event &)> on_event);
    void stop(); // answers every command, then joins the threads

    // Any thread: to the unit's loop; an unknown id is answered by the caller's.
    void post(const std::string &id, Command command, Wait wait);
    void post_work(const std::string &id, Command command, std::function<void(Core &, Command &)> work);

    // The caller's loop thread: what a loop of its own handed back.
    void drain(Outbox &box);

private:
    struct Route {
        std::size_t shard = 0;   // 0: the caller's loop; k: remote_[k - 1]
        Shard *remote = nullptr; // remote_[k - 1], for other threads' commands
        std::uint64_t generation = 0;
    };
    struct Entry {
        std::string id;
        std::size_t shard = 0;
        bool refused = false; // kept offline by the open-file limit
        UnitConfig config;    // as last added
        UnitState mirror;     // a remote unit's state as its events left it
    };

    Shard *route(const std::string &id) const; // null: the caller's loop (or no such unit)
    static void answer_there(Shard &s, Command &command);
    void start_loop();
    std::size_t place();
    int files_check(const std::string &id);

    asio::io_context &loop_;
    Options options_;
    std::shared_ptr<Core> core_; // the units on the caller's loop
    std::vector<std::unique_ptr<Shard>> remote_;
    std::size_t most_loops_ = 1;
    bool automatic_ = true;
    std::size_t local_units_ = 0;

    mutable std::mutex routes_mutex_; // taken by writers and by other threads' readers
    std::unordered_map<std::string, Route> routes_;
    std::unordered_map<std::string, Route> leaving_; // removed on a remote loop, unit_removed not yet back
    std::map<std::uint64_t, Entry> order_;           // by generation: the order added
    std::uint64_t generation_ = 0;

    std::uint64_t files_used_ = 0, soft_ = 0, hard_ = 0;
    bool files_logged_ = false;
    bool stopped_ = false;
};

} // namespace karvel::engine
