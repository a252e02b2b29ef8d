// The daemon's history: every event worth keeping (inputs changed, outputs
// confirmed, units lost and back) in an SQLite file in WAL mode. Events are
// queued in memory and written in one transaction per batch, so a kill -9
// loses at most the batch that was still queued; rows older than keep_days
// are pruned. A write that fails (a full disk, a lock held too long) keeps
// the rows queued, up to a bound beyond which the oldest are dropped and
// counted, and is tried again with each batch: the history never stops the
// units' events, and it resumes by itself. SQLite runs on a thread of the
// store's own (core/storage_thread.h), so that neither a write waiting for
// a lock nor a long query holds up the loop; every call here is for the
// loop's thread, and every answer comes back in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <karvel/engine.hpp>

#include "core/storage_thread.h"

struct sqlite3;

namespace karvel::history {

struct Options {
    std::string path = "/var/lib/karvel/history.db";
    int keep_days = 30;
    std::chrono::milliseconds batch_interval{1000}; // the longest an event stays queued
    std::size_t batch_size = 512;                   // a batch this long is written at once
    std::size_t queue_limit = 8192;                 // rows kept while writes fail; the oldest beyond go
    std::chrono::milliseconds busy_timeout{2000};   // the wait for another writer's lock
    std::size_t query_limit = 16;                   // queries waiting at once; more are refused
    // Where the store's lines go (level: 3 error .. 7 debug); may be empty.
    std::function<void(int level, const std::string &line)> log;
};

// What the store has done, for /metrics.
struct Stats {
    std::uint64_t written = 0;        // rows committed
    std::uint64_t dropped = 0;        // rows lost because the queue was full while writes failed
    std::uint64_t write_failures = 0; // attempts to write a batch that failed
    bool failing = false;             // the last attempt failed
    std::size_t queued = 0;           // rows in memory, not yet written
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
    // The rows of a query in time order, or the reason it failed.
    using Answer = std::function<void(std::vector<Record> rows, const std::string &error)>;

    // Opens (creating) the file and sets it up, blocking: for the start.
    // Throws std::runtime_error with SQLite's reason when the file can't
    // be opened or set up. Pruned on the store's thread at once and every
    // hour; a prune that fails is logged.
    Store(boost::asio::io_context &loop, Options options);
    // Writes what is queued, waiting for the thread; after the loop has
    // run for the last time.
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Queues the event when it is one the history keeps.
    void add(const engine::Event &event);
    // Keeps every later event of the engine while the subscription lives.
    [[nodiscard]] std::unique_ptr<engine::Subscription> follow(engine::Engine &engine);
    // Writes every queued row now, in one transaction; done(ok) once every
    // row queued before is written (ok), or the attempt failed (logged once
    // per run of failures, counted, the rows kept queued).
    void flush(std::function<void(bool ok)> done = {});
    // Deletes the rows older than keep_days; done gets how many went.
    void prune(std::function<void(std::int64_t removed)> done = {});
    // The rows that match (queued ones are written first, when they can
    // be), to done. False when query_limit queries wait already: nothing
    // is queued, and done never runs.
    bool query(const Query &q, Answer done);

    std::size_t queued() const;
    Stats stats() const;
    const Options &options() const { return options_; }

    static bool kept(engine::EventKind kind);

private:
    // What one attempt to write the queue came to (the store's thread).
    struct Written {
        bool tried = false; // there were rows to write
        bool ok = true;
        std::string why;
        std::uint64_t dropped = 0; // the oldest rows dropped as a failed batch went back
    };

    void arm_timer();
    void arm_prune();
    void exec(const char *sql);
    void say(int level, const std::string &line) const;
    void create_schema();
    // On the store's thread.
    Written write_queue();
    void insert(const std::deque<Record> &rows);
    std::int64_t prune_now();
    std::vector<Record> select(const Query &q);
    // In the loop: the log lines and the next attempt.
    void after_write(const Written &w);
    void write_done(const Written &w);

    boost::asio::io_context &loop_;
    Options options_;
    sqlite3 *db_ = nullptr;       // the store's thread's once it runs
    bool thread_failing_ = false; // the store's thread: the busy wait is off while writes fail

    // Shared with the store's thread.
    mutable std::mutex mutex_;
    std::deque<Record> rows_;
    Stats stats_;

    // The loop's.
    bool write_queued_ = false;
    std::vector<std::function<void(bool)>> flushes_;
    std::size_t queries_waiting_ = 0;
    bool failure_said_ = false, drop_said_ = false;
    std::uint64_t dropped_before_ = 0; // stats_.dropped at the last good write
    struct Timers;
    std::unique_ptr<Timers> timers_;
    karveld::StorageThread thread_; // last: ends first, while everything it uses is there
};

// "2026-12-25T10:20:30.123Z" (UTC) from milliseconds since 1970.
std::string iso8601(std::int64_t time_ms);
// Milliseconds since 1970 from ISO 8601 UTC text ("…Z", optional fraction)
// or a plain number of milliseconds; nullopt when it is neither.
std::optional<std::int64_t> parse_time(const std::string &text);
std::int64_t to_ms(std::chrono::system_clock::time_point t);

} // namespace karvel::history
