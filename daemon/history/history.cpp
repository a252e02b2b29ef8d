#include "history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>

#include "core/state_json.h"

namespace karvel::history {

namespace {

// A prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("history: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind(int i, const std::string &v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    // True while a row is there; throws on an error.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("history: ") + sqlite3_errmsg(db_));
    }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        const unsigned char *t = sqlite3_column_text(stmt_, col);
        return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
    }

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

constexpr const char *SCHEMA = "CREATE TABLE IF NOT EXISTS events ("
                               " id INTEGER PRIMARY KEY,"
                               " time_ms INTEGER NOT NULL,"
                               " unit TEXT NOT NULL,"
                               " seq INTEGER NOT NULL,"
                               " kind TEXT NOT NULL,"
                               " old_bits INTEGER NOT NULL, new_bits INTEGER NOT NULL, changed INTEGER NOT NULL,"
                               " online INTEGER NOT NULL, code INTEGER NOT NULL,"
                               " source TEXT NOT NULL DEFAULT '');"
                               "CREATE INDEX IF NOT EXISTS events_time ON events (time_ms);"
                               "CREATE INDEX IF NOT EXISTS events_unit_time ON events (unit, time_ms);";

} // namespace

struct Store::Timers {
    explicit Timers(boost::asio::io_context &loop) : batch(loop), prune(loop) {}
    boost::asio::steady_timer batch, prune;
    bool batch_armed = false;
};

Store::Store(boost::asio::io_context &loop, Options options)
    : loop_(loop), options_(std::move(options)), timers_(std::make_unique<Timers>(loop)), thread_(loop) {
    if (sqlite3_open_v2(options_.path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("history: cannot open " + options_.path + ": " + why);
    }
    try {
        options_.queue_limit = std::max(options_.queue_limit, options_.batch_size);
        sqlite3_busy_timeout(db_, static_cast<int>(options_.busy_timeout.count()));
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode NORMAL keeps every committed batch across a crash of
        // the process; only a power cut can take the last one.
        exec("PRAGMA synchronous=NORMAL");
        create_schema();
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
    // Pruned now and every hour while the daemon runs; a full disk or a
    // lock may refuse it, and the next hour tries again.
    prune();
    arm_prune();
}

Store::~Store() {
    timers_->batch.cancel();
    timers_->prune.cancel();
    thread_.run([this] { return write_queue(); }, [](const Written &) {});
    thread_.finish();
    if (std::size_t left = queued())
        say(4, "history: " + std::to_string(left) + " rows could not be written to " + options_.path + " at the stop");
    sqlite3_close(db_);
}

void Store::exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string why = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw std::runtime_error("history: " + why);
    }
}

void Store::say(int level, const std::string &line) const {
    if (options_.log) options_.log(level, line);
}

// The table as this version writes it; a file from an older version gets
// the columns it lacks (its rows keep their defaults), in one transaction so
// that two processes opening it at once don't both add them.
void Store::create_schema() {
    exec("BEGIN IMMEDIATE");
    try {
        exec(SCHEMA);
        bool has_source = false;
        {
            Statement column(db_, "SELECT 1 FROM pragma_table_info('events') WHERE name = 'source'");
            has_source = column.step();
        }
        if (!has_source) exec("ALTER TABLE events ADD COLUMN source TEXT NOT NULL DEFAULT ''");
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool Store::kept(engine::EventKind kind) {
    switch (kind) {
    case engine::EventKind::inputs_changed:
    case engine::EventKind::outputs_confirmed:
    case engine::EventKind::availability_changed:
    case engine::EventKind::kinds_changed: return true;
    default: return false;
    }
}

std::size_t Store::queued() const {
    std::lock_guard lock(mutex_);
    return rows_.size();
}

Stats Store::stats() const {
    std::lock_guard lock(mutex_);
    Stats s = stats_;
    s.queued = rows_.size();
    return s;
}

void Store::add(const engine::Event &event) {
    if (!kept(event.kind)) return;
    Record r;
    r.time_ms = to_ms(event.wall);
    r.unit = event.unit;
    r.seq = event.seq;
    r.kind = engine::event_name(event.kind);
    r.old_bits = event.old_bits;
    r.new_bits = event.new_bits;
    r.changed = event.changed;
    r.online = event.online;
    r.code = event.code;
    r.source = event.source;
    bool dropped = false, failing = false;
    std::size_t size = 0;
    {
        std::lock_guard lock(mutex_);
        rows_.push_back(std::move(r));
        if (rows_.size() > options_.queue_limit) {
            rows_.pop_front();
            stats_.dropped++;
            dropped = true;
        }
        size = rows_.size();
        failing = stats_.failing;
    }
    if (dropped && !drop_said_) {
        drop_said_ = true;
        say(4, "history: " + std::to_string(size) + " rows wait for " + options_.path +
                   "; the oldest are dropped until it can be written");
    }
    // While writes fail only the timer tries again, not every event.
    if (size >= options_.batch_size && !failing) return flush();
    arm_timer();
}

std::unique_ptr<engine::Subscription> Store::follow(engine::Engine &engine) {
    return engine.subscribe([](const std::vector<engine::UnitState> &) {}, [this](const engine::Event &e) { add(e); });
}

void Store::arm_timer() {
    if (timers_->batch_armed) return;
    timers_->batch_armed = true;
    timers_->batch.expires_after(options_.batch_interval);
    timers_->batch.async_wait([this](const boost::system::error_code &ec) {
        if (ec) return;
        timers_->batch_armed = false;
        flush();
    });
}

void Store::arm_prune() {
    timers_->prune.expires_after(std::chrono::hours(1));
    timers_->prune.async_wait([this](const boost::system::error_code &ec) {
        if (ec) return;
        prune();
        arm_prune();
    });
}

// One write at most waits for the thread: the rows that come meanwhile
// join the queue, which the write takes whole when it runs.
void Store::flush(std::function<void(bool)> done) {
    if (done) flushes_.push_back(std::move(done));
    if (write_queued_) return;
    write_queued_ = true;
    thread_.run([this] { return write_queue(); }, [this](const Written &w) { write_done(w); });
}

void Store::write_done(const Written &w) {
    write_queued_ = false;
    after_write(w);
    const std::size_t left = queued();
    // A flush waits for the rows queued while the write before ran, too.
    if (w.ok && left > 0 && !flushes_.empty()) return flush();
    std::vector<std::function<void(bool)>> due = std::move(flushes_);
    flushes_.clear();
    for (auto &done : due) done(w.ok);
    if (left == 0) return;
    if (w.ok && left >= options_.batch_size) return flush();
    arm_timer();
}

void Store::after_write(const Written &w) {
    if (!w.tried) return;
    if (!w.ok) {
        if (!failure_said_) {
            failure_said_ = true;
            say(4, "history: cannot write to " + options_.path + ": " + w.why + "; up to " +
                       std::to_string(options_.queue_limit) + " rows wait in memory, tried again every " +
                       std::to_string(options_.batch_interval.count()) + " ms");
        }
        if (w.dropped && !drop_said_) {
            drop_said_ = true;
            say(4, "history: " + std::to_string(options_.queue_limit) + " rows wait for " + options_.path +
                       "; the oldest are dropped until it can be written");
        }
        // The rows stay queued and go with the next attempt.
        arm_timer();
        return;
    }
    const std::uint64_t dropped = stats().dropped;
    if (failure_said_ || drop_said_)
        say(5, "history: writing to " + options_.path + " again; " + std::to_string(dropped - dropped_before_) +
                   " rows were dropped meanwhile");
    failure_said_ = drop_said_ = false;
    dropped_before_ = dropped;
}

// The store's thread: takes the whole queue and writes it in one
// transaction; a batch that fails goes back in front of the rows that came
// meanwhile, the oldest beyond the bound dropped.
Store::Written Store::write_queue() {
    Written w;
    std::deque<Record> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(rows_);
    }
    if (batch.empty()) return w;
    w.tried = true;
    try {
        insert(batch);
    } catch (const std::exception &e) {
        w.ok = false;
        w.why = e.what();
        // A retry must not keep the thread waiting while the lock is held.
        if (!thread_failing_) sqlite3_busy_timeout(db_, 0);
        thread_failing_ = true;
        std::lock_guard lock(mutex_);
        stats_.write_failures++;
        stats_.failing = true;
        rows_.insert(rows_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        while (rows_.size() > options_.queue_limit) {
            rows_.pop_front();
            stats_.dropped++;
            w.dropped++;
        }
        return w;
    }
    if (thread_failing_) sqlite3_busy_timeout(db_, static_cast<int>(options_.busy_timeout.count()));
    thread_failing_ = false;
    std::lock_guard lock(mutex_);
    stats_.written += batch.size();
    stats_.failing = false;
    return w;
}

// One transaction of the rows; throws SQLite's reason, with the
// transaction rolled back.
void Store::insert(const std::deque<Record> &rows) {
    try {
        exec("BEGIN IMMEDIATE");
        Statement insert(db_, "INSERT INTO events (time_ms, unit, seq, kind, old_bits, new_bits,"
                              " changed, online, code, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        for (const Record &r : rows) {
            insert.bind(1, r.time_ms);
            insert.bind(2, r.unit);
            insert.bind(3, static_cast<std::int64_t>(r.seq));
            insert.bind(4, r.kind);
            insert.bind(5, r.old_bits);
            insert.bind(6, r.new_bits);
            insert.bind(7, r.changed);
            insert.bind(8, r.online ? 1 : 0);
            insert.bind(9, r.code);
            insert.bind(10, r.source);
            insert.step();
            insert.reset();
        }
        exec("COMMIT");
    } catch (...) {
        std::string why = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw std::runtime_error(why);
    }
}

void Store::prune(std::function<void(std::int64_t)> done) {
    struct Pruned {
        std::int64_t removed = 0;
        std::string why;
    };
    thread_.run(
        [this] {
            Pruned p;
            try {
                p.removed = prune_now();
            } catch (const std::exception &e) {
                p.why = e.what();
            }
            return p;
        },
        [this, done = std::move(done)](const Pruned &p) {
            if (!p.why.empty()) say(4, p.why + " (pruning " + options_.path + ")");
            if (done) done(p.removed);
        });
}

std::int64_t Store::prune_now() {
    if (options_.keep_days <= 0) return 0;
    std::int64_t cutoff = to_ms(std::chrono::system_clock::now()) - std::int64_t{options_.keep_days} * 24 * 3600 * 1000;
    Statement del(db_, "DELETE FROM events WHERE time_ms < ?1");
    del.bind(1, cutoff);
    del.step();
    return sqlite3_changes(db_);
}

bool Store::query(const Query &q, Answer done) {
    if (queries_waiting_ >= options_.query_limit) return false;
    ++queries_waiting_;
    struct Found {
        Written written;
        std::vector<Record> rows;
        std::string why;
    };
    thread_.run(
        [this, q] {
            Found f;
            f.written = write_queue();
            try {
                f.rows = select(q);
            } catch (const std::exception &e) {
                f.why = e.what();
            }
            return f;
        },
        [this, done = std::move(done)](Found &&f) {
            --queries_waiting_;
            after_write(f.written);
            done(std::move(f.rows), f.why);
        });
    return true;
}

std::vector<Record> Store::select(const Query &q) {
    // The latest rows first, so that the limit keeps the newest; turned
    // round below.
    Statement sel(db_, "SELECT id, time_ms, unit, seq, kind, old_bits, new_bits, changed, online, code, source"
                       " FROM events"
                       " WHERE (?1 IS NULL OR unit = ?1)"
                       " AND (?2 IS NULL OR time_ms >= ?2)"
                       " AND (?3 IS NULL OR time_ms < ?3)"
                       " ORDER BY time_ms DESC, id DESC LIMIT ?4");
    if (!q.unit.empty()) sel.bind(1, q.unit);
    if (q.since_ms) sel.bind(2, *q.since_ms);
    if (q.until_ms) sel.bind(3, *q.until_ms);
    sel.bind(4, static_cast<std::int64_t>(q.limit));
    std::vector<Record> rows;
    while (sel.step()) {
        Record r;
        r.id = sel.integer(0);
        r.time_ms = sel.integer(1);
        r.unit = sel.text(2);
        r.seq = static_cast<std::uint64_t>(sel.integer(3));
        r.kind = sel.text(4);
        r.old_bits = static_cast<int>(sel.integer(5));
        r.new_bits = static_cast<int>(sel.integer(6));
        r.changed = static_cast<int>(sel.integer(7));
        r.online = sel.integer(8) != 0;
        r.code = static_cast<int>(sel.integer(9));
        r.source = sel.text(10);
        rows.push_back(std::move(r));
    }
    return {rows.rbegin(), rows.rend()};
}

std::int64_t to_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string iso8601(std::int64_t time_ms) {
    return karveld::iso8601_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(time_ms)));
}

std::optional<std::int64_t> parse_time(const std::string &text) {
    if (text.empty() || text.size() > 40) return std::nullopt;
    bool digits = true;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) {
        if (text.size() > 15) return std::nullopt;
        return std::stoll(text);
    }
    int y, mo, d, h, mi, s, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19)
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970) return std::nullopt;
    std::size_t i = 19;
    std::int64_t ms = 0;
    if (i < text.size() && text[i] == '.') {
        int scale = 100;
        ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ms += (text[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i + 1 != text.size() || text[i] != 'Z') return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::int64_t{timegm(&tm)} * 1000 + ms;
}

} // namespace karvel::history
