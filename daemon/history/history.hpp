// The daemon's history: every event worth keeping (inputs changed, outputs
// confirmed, units lost and back) in an SQLite file in WAL mode. Events are
// queued in memory and written in one transaction per batch, so a kill -9
// loses at most the batch that was still queued; rows older than keep_days
// are pruned. A write that fails (a full disk, a lock held too long) keeps
// the rows queued, up to a bound beyond which the oldest are dropped and
// counted, and is tried again with each batch: the history never stops the
// units' events, and it resumes by itself. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <karvel/engine.hpp>

struct sqlite3;

namespace karvel::history {

struct Options {
    std::string path = "/var/lib/karvel/history.db";
    int keep_days = 30;
    std::chrono::milliseconds batch_interval{1000}; // the longest an event stays queued
    std::size_t batch_size = 512;                   // a batch this long is written at once
    std::size_t queue_limit = 8192;                 // rows kept while writes fail; the oldest beyond go
    std::chrono::milliseconds busy_timeout{2000};   // the wait for another writer's lock
    // Where the store's lines go (level: 3 error .. 7 debug); may be empty.
    std::function<void(int level, const std::string &line)> log;
};

// What the store has done, for /metrics.
struct Stats {
    std::uint64_t written = 0;        // rows committed
    std::uint64_t dropped = 0;        // rows lost because the queue was full while writes failed
    std::uint64_t write_failures = 0; // attempts to write a batch that failed
    bool failing = false;             // the last attempt failed
};

// One row of the history.
struct Record {
    std::int64_t id = 0;
    std::int64_t time_ms = 0; // wall clock, milliseconds since 1970 UTC
    std::string unit;
    std::uint64_t seq = 0;
    std::string kind; // inputs_changed, outputs_confirmed, availability_changed, ...
    int old_bits = 0, new_bits = 0, changed = 0;
    bool online = false;
    int code = 0;
    // outputs_confirmed: who asked for the change (engine::source); empty
    // on the other kinds and on rows written before sources were kept.
    std::string source;
};

struct Query {
    std::string unit;                     // empty: every unit
    std::optional<std::int64_t> since_ms; // inclusive
    std::optional<std::int64_t> until_ms; // exclusive
    std::size_t limit = 100;              // the latest `limit` rows that match
};

class Store {
public:
    // Opens (creating) the file and prunes it; throws std::runtime_error
    // with SQLite's reason when the file can't be opened or set up (a
    // prune that fails is logged, not thrown).
    Store(boost::asio::io_context &loop, Options options);
    ~Store(); // writes what is queued
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Queues the event when it is one the history keeps.
    void add(const engine::Event &event);
    // Keeps every later event of the engine while the subscription lives.
    [[nodiscard]] std::unique_ptr<engine::Subscription> follow(engine::Engine &engine);
    // Writes every queued event now, in one transaction; false when that
    // failed (logged once per run of failures, counted, the rows kept queued).
    bool flush();
    // Deletes the rows older than keep_days; returns how many went.
    std::int64_t prune();
    // Matching rows in time order (queued ones are written first, when
    // they can be).
    std::vector<Record> query(const Query &q);

    std::size_t queued() const { return queue_.size(); }
    const Stats &stats() const { return stats_; }
    const Options &options() const { return options_; }

    static bool kept(engine::EventKind kind);

private:
    void arm_timer();
    void exec(const char *sql);
    void write_queue();
    void say(int level, const std::string &line) const;
    void create_schema();

    boost::asio::io_context &loop_;
    Options options_;
    sqlite3 *db_ = nullptr;
    std::deque<Record> queue_;
    Stats stats_;
    std::uint64_t dropped_before_ = 0; // stats_.dropped when the current run of failures began
    struct Timers;
    std::unique_ptr<Timers> timers_;
};

// "2026-12-25T10:20:30.123Z" (UTC) from milliseconds since 1970.
std::string iso8601(std::int64_t time_ms);
// Milliseconds since 1970 from ISO 8601 UTC text ("…Z", optional fraction)
// or a plain number of milliseconds; nullopt when it is neither.
std::optional<std::int64_t> parse_time(const std::string &text);
std::int64_t to_ms(std::chrono::system_clock::time_point t);

} // namespace karvel::history
