// What the daemon remembers across its restarts, in one SQLite file
// (state_dir/state.db, WAL): tables of keys to text values, one table per
// kind of state, every row under this daemon's id so that daemons sharing
// a state_dir keep apart. Everything is read once when the store opens,
// before the loop runs; later writes go to a storage thread of its own
// (core/storage_thread.h), so the loop never waits for the disk, nor for
// a lock on the history's file. Its queue holds one entry per key (the
// latest value wins), so it is bounded by the state itself and a write is
// never dropped: a failed batch stays queued and is tried again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "shared/memory.h"
#include "shared/storage_thread.h"

struct sqlite3;

namespace karveld::state {

struct Options {
    std::string dir;                             // created when missing
    std::string scope;                           // the daemon's id
    std::chrono::milliseconds busy_wait{2000};   // how long a write waits for a lock held elsewhere
    std::chrono::milliseconds retry_after{1000}; // before a failed batch is tried again
    // How long changes gather before they go to the disk together: a burst
    // of commands then costs one synced transaction, not one each.
    std::chrono::milliseconds gather{100};
    // Runs in the loop: a write failed (why) or works again after a failure (empty).
    std::function<void(const std::string &why)> trouble;
};

class Store : public Memory {
public:
    static constexpr const char *file_name = "state.db";

    // Creates the directory when missing, opens the file and reads every
    // row of the scope: blocking, for the start. Throws std::runtime_error
    // with the reason.
    Store(boost::asio::io_context &loop, Options options);
    // Writes what is still queued (one more try for a failing batch),
    // waiting for the thread; after the loop has run for the last time.
    ~Store() override;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Loop thread only: what is stored, as last put, including what is
    // still on its way to the disk.
    const std::map<std::string, std::string> &table(const std::string &kind) const override;
    std::optional<std::string> get(const std::string &kind, const std::string &key) const override;
    // Queues the write (nothing when the value is already there).
    void put(const std::string &kind, const std::string &key, const std::string &value) override;
    void erase(const std::string &kind, const std::string &key) override;
    // done(ok) runs in the loop once everything queued before is on disk
    // (ok), or when the batch that holds it failed (not ok; still queued).
    void sync(std::function<void(bool ok)> done) override;

    // The most the write queue has held at once, for tests.
    std::size_t most_queued() const;

private:
    using Key = std::pair<std::string, std::string>; // kind, key
    using Change = std::optional<std::string>;       // nullopt: erase

    // What a batch came to: the changes it covered, and whether they are on disk.
    struct Written {
        std::uint64_t upto = 0;
        bool ok = true;
        std::string why;
    };

    void read_all(std::string &why);
    void queue(const Key &key, Change change);
    void write_soon();
    Written write_pending(); // the storage thread's
    bool write(const std::map<Key, Change> &batch, std::string &why);
    void written(const Written &w);
    void answer_syncs(std::uint64_t upto, bool ok);

    boost::asio::io_context &loop_;
    Options options_;
    sqlite3 *db_ = nullptr; // the storage thread's, once it runs
    std::map<std::string, std::map<std::string, std::string>> tables_;
    bool failing_ = false;
    std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> syncs_;
    std::uint64_t queued_ = 0;  // changes queued so far (loop thread)
    bool write_queued_ = false; // a batch waits for the thread or runs there (loop thread)
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer gather_; // the wait before a batch, while changes gather

    mutable std::mutex mutex_;
    std::map<Key, Change> pending_; // guarded by mutex_
    std::uint64_t pending_upto_ = 0;
    std::size_t most_queued_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    karveld::StorageThread thread_; // last: ends first, while everything it uses is there
};

} // namespace karveld::state
