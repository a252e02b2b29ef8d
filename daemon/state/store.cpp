#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace karveld::state {

namespace {

constexpr const char *SCHEMA = "CREATE TABLE IF NOT EXISTS state ("
                               " scope TEXT NOT NULL, kind TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
                               " PRIMARY KEY (scope, kind, key)) WITHOUT ROWID";
constexpr const char *UPSERT = "INSERT INTO state (scope, kind, key, value) VALUES (?1, ?2, ?3, ?4)"
                               " ON CONFLICT (scope, kind, key) DO UPDATE SET value = excluded.value";
constexpr const char *DELETE = "DELETE FROM state WHERE scope = ?1 AND kind = ?2 AND key = ?3";
constexpr const char *SELECT = "SELECT kind, key, value FROM state WHERE scope = ?1";

void bind_text(sqlite3_stmt *s, int i, const std::string &text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt *s, int col) {
    const unsigned char *t = sqlite3_column_text(s, col);
    return t ? std::string(reinterpret_cast<const char *>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, col)))
             : std::string();
}

bool run(sqlite3 *db, const char *sql, std::string &why) {
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    why = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// Runs one statement with its texts bound, to its end.
bool step_with(sqlite3 *db, const char *sql, std::initializer_list<const std::string *> texts, std::string &why) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        return false;
    }
    int i = 1;
    for (const std::string *t : texts) bind_text(s, i++, *t);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) why = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE;
}

} // namespace

Store::Store(boost::asio::io_context &loop, Options options)
    : loop_(loop), options_(std::move(options)), retry_(loop), gather_(loop), thread_(loop) {
    std::error_code ec;
    std::filesystem::create_directories(options_.dir, ec);
    if (ec) throw std::runtime_error("cannot create " + options_.dir + ": " + ec.message());
    const std::string path = options_.dir + "/" + file_name;
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::string why = rc == SQLITE_OK ? "" : db_ ? sqlite3_errmsg(db_) : "out of memory";
    // SQLite opens a write-protected file for reading only, without a word.
    if (why.empty() && sqlite3_db_readonly(db_, "main") != 0) why = "the file is read-only";
    if (why.empty()) {
        sqlite3_busy_timeout(db_, static_cast<int>(options_.busy_wait.count()));
        // FULL: a confirmed command's outputs survive a power cut of the host too.
        if (run(db_, "PRAGMA journal_mode=WAL", why) && run(db_, "PRAGMA synchronous=FULL", why) &&
            run(db_, SCHEMA, why))
            read_all(why);
    }
    if (!why.empty()) {
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + path + ": " + why);
    }
}

void Store::read_all(std::string &why) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, SELECT, -1, &s, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db_);
        return;
    }
    bind_text(s, 1, options_.scope);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) tables_[column_text(s, 0)][column_text(s, 1)] = column_text(s, 2);
    if (rc != SQLITE_DONE) why = sqlite3_errmsg(db_);
    sqlite3_finalize(s);
}

Store::~Store() {
    alive_.reset();
    retry_.cancel();
    gather_.cancel();
    // One more try for what is left, the failed batch included.
    thread_.run([this] { return write_pending(); }, [](const Written &) {});
    thread_.finish();
    if (!pending_.empty() && options_.trouble)
        options_.trouble(std::to_string(pending_.size()) + " state changes could not be written at the stop");
    sqlite3_close(db_);
}

const std::map<std::string, std::string> &Store::table(const std::string &kind) const {
    static const std::map<std::string, std::string> none;
    auto it = tables_.find(kind);
    return it == tables_.end() ? none : it->second;
}

std::optional<std::string> Store::get(const std::string &kind, const std::string &key) const {
    const auto &t = table(kind);
    auto it = t.find(key);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

void Store::put(const std::string &kind, const std::string &key, const std::string &value) {
    auto &t = tables_[kind];
    auto it = t.find(key);
    if (it != t.end() && it->second == value) return;
    t[key] = value;
    queue({kind, key}, value);
}

void Store::erase(const std::string &kind, const std::string &key) {
    auto it = tables_.find(kind);
    if (it == tables_.end() || it->second.erase(key) == 0) return;
    queue({kind, key}, std::nullopt);
}

void Store::queue(const Key &key, Change change) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_[key] = std::move(change);
        pending_upto_ = ++queued_;
        most_queued_ = std::max(most_queued_, pending_.size());
    }
    // After a failure the retry's timer writes it.
    if (!failing_) write_soon();
}

// One batch at most waits for the thread: what comes meanwhile joins
// pending_, which the batch takes whole when it runs, `gather` after the
// first change.
void Store::write_soon() {
    if (write_queued_) return;
    write_queued_ = true;
    gather_.expires_after(options_.gather);
    gather_.async_wait([this](const boost::system::error_code &ec) {
        if (ec) return;
        thread_.run([this] { return write_pending(); }, [this](const Written &w) { written(w); });
    });
}

void Store::sync(std::function<void(bool)> done) {
    syncs_.emplace_back(queued_, std::move(done));
    // Nothing on its way to the disk: no batch will answer it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty() && !write_queued_)
        boost::asio::post(loop_, [this, alive = std::weak_ptr<int>(alive_), upto = queued_] {
            if (!alive.expired()) answer_syncs(upto, true);
        });
}

std::size_t Store::most_queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_queued_;
}

// The storage thread: takes the whole queue as one batch, one transaction;
// a failed batch goes back under what came meanwhile (newer values win).
Store::Written Store::write_pending() {
    Written w;
    std::map<Key, Change> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(pending_);
        w.upto = pending_upto_;
    }
    if (batch.empty()) return w;
    w.ok = write(batch, w.why);
    if (!w.ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.merge(batch); // keeps the newer of each key
    }
    return w;
}

bool Store::write(const std::map<Key, Change> &batch, std::string &why) {
    if (!run(db_, "BEGIN IMMEDIATE", why)) return false;
    for (const auto &[key, change] : batch) {
        const bool ok = change ? step_with(db_, UPSERT, {&options_.scope, &key.first, &key.second, &*change}, why)
                               : step_with(db_, DELETE, {&options_.scope, &key.first, &key.second}, why);
        if (!ok) {
            std::string ignored;
            run(db_, "ROLLBACK", ignored);
            return false;
        }
    }
    if (run(db_, "COMMIT", why)) return true;
    std::string ignored;
    run(db_, "ROLLBACK", ignored);
    return false;
}

// In the loop: the answers to the syncs that the batch covered, a word
// when writing fails or works again, and the next batch: at once when
// changes came meanwhile, after a while when this one failed.
void Store::written(const Written &w) {
    write_queued_ = false;
    const bool news = w.ok ? failing_ : !failing_;
    failing_ = !w.ok;
    if (news && options_.trouble) options_.trouble(w.why);
    answer_syncs(w.upto, w.ok);
    if (!w.ok) {
        retry_.expires_after(options_.retry_after);
        retry_.async_wait([this](const boost::system::error_code &ec) {
            if (!ec) write_soon();
        });
        return;
    }
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        more = !pending_.empty();
    }
    if (more) write_soon();
}

void Store::answer_syncs(std::uint64_t upto, bool ok) {
    std::vector<std::function<void(bool)>> due;
    std::erase_if(syncs_, [&](auto &s) {
        if (s.first > upto) return false;
        due.push_back(std::move(s.second));
        return true;
    });
    for (auto &done : due) done(ok);
}

} // namespace karveld::state
