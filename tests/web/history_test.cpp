// The history store: batches survive a kill -9 of the writer, old rows
// are pruned, queries filter by unit and time and keep the latest rows,
// outside text never changes the SQL, and a write refused by a lock or a
// full disk drops rows, counts them and resumes by itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "history/store.h"

namespace engine = karvel::engine;
namespace history = karveld::history;
using namespace std::chrono_literals;

namespace {

// Checks history::Store against a real database file in a directory of its own for each test.
// event() makes the rows, and their seq is the mark by which a test recognises them later. Rows go
// in through add() and reach the file by a flush, the batch timer or the end of the store. Several
// tests read through another Store on the same path, so what they find must have come from the
// file and not from the writer's memory. Options have to be set before the Store that should use
// them is built.
engine::Event event(const std::string &unit, std::uint64_t seq, std::chrono::system_clock::time_point wall,
                    engine::EventKind kind = engine::EventKind::inputs_changed) {
    engine::Event e{};
    e.kind = kind;
    e.unit = unit;
    e.seq = seq;
    e.wall = wall;
    e.old_bits = 0;
    // Keeps seven bits, one for each channel: seq 300 gives 300 - 256 = 44.
    e.new_bits = static_cast<std::uint8_t>(seq & 0x7f);
    e.changed = 1;
    return e;
}

class HistoryTest : public testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("karvel-history-" + std::to_string(getpid()) + "-" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        options.path = (dir / "history.db").string();
    }
    void TearDown() override {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
        std::filesystem::remove_all(dir);
    }

    // Runs the loop until done() holds or 10 s pass.
    bool run_until(const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop.restart();
            loop.run_for(5ms);
        }
        return true;
    }

    // What a query answers, once the loop has brought it back.
    std::vector<history::Record> rows_of(history::Store &store, const history::Query &q = {}) {
        std::optional<std::vector<history::Record>> found;
        EXPECT_TRUE(store.query(q, [&](std::vector<history::Record> rows, const std::string &error) {
            EXPECT_EQ(error, "");
            found = std::move(rows);
        }));
        EXPECT_TRUE(run_until([&] { return found.has_value(); }));
        return found.value_or(std::vector<history::Record>{});
    }

    // The store holds `count` rows, from seq `first` to `last`.
    void expect_rows(history::Store &store, std::size_t count, std::uint64_t first, std::uint64_t last) {
        history::Query q;
        q.limit = 10000;
        auto rows = rows_of(store, q);
        ASSERT_EQ(rows.size(), count);
        EXPECT_EQ(rows.front().seq, first);
        EXPECT_EQ(rows.back().seq, last);
    }

    // While block() holds, a batch fails and 26 more events come: the
    // store keeps the newest 10, counts 20 dropped and says so in two
    // lines; once unblock() has run it writes the 10 by itself and says
    // that too.
    void drops_and_resumes(const std::function<void()> &block, const std::function<void()> &unblock) {
        options.batch_size = 4;
        options.queue_limit = 10;
        options.batch_interval = 20ms;
        options.busy_timeout = 50ms;
        options.keep_days = 0; // no prune to meet the block
        std::vector<std::string> lines;
        karveld::Log log{[&](karveld::Log::Level, const std::string &line) { lines.push_back(line); }};
        options.log = &log;
        history::Store store(loop, options);
        block();
        auto now = std::chrono::system_clock::now();
        for (std::uint64_t i = 1; i <= 4; ++i) store.add(event("hall", i, now));
        ASSERT_TRUE(run_until([&] { return store.stats().failing; }));
        for (std::uint64_t i = 5; i <= 30; ++i) store.add(event("hall", i, now));
        EXPECT_EQ(store.queued(), 10u);
        EXPECT_EQ(store.stats().dropped, 20u);
        ASSERT_TRUE(run_until([&] { return store.stats().write_failures >= 3; }));
        // One line for the failure and one for the drops, in whichever order
        // the storage thread's answer and the full queue meet in the loop.
        ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
        auto said = [&](const char *words) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string &l) { return l.find(words) != std::string::npos; });
        };
        EXPECT_EQ(said("cannot write"), 1) << testing::PrintToString(lines);
        EXPECT_EQ(said("dropped"), 1) << testing::PrintToString(lines);

        unblock();
        ASSERT_TRUE(run_until([&] { return store.stats().written == 10; }));
        EXPECT_EQ(store.queued(), 0u);
        EXPECT_FALSE(store.stats().failing);
        EXPECT_EQ(store.stats().written, 10u);
        ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
        EXPECT_NE(lines[2].find("again; 20 rows were dropped"), std::string::npos) << lines[2];
        expect_rows(store, 10, 21, 30);
        // Writing as before: the next batch goes without waiting for the timer.
        for (std::uint64_t i = 31; i <= 34; ++i) store.add(event("hall", i, now));
        ASSERT_TRUE(run_until([&] { return store.stats().written == 14; }));
        EXPECT_EQ(lines.size(), 3u);
    }

    std::filesystem::path dir;
    bool mounted = false;
    history::Options options;
    // Only the timer test turns this loop; in the others no handler waiting on it gets to run.
    boost::asio::io_context loop;
};

} // namespace

TEST_F(HistoryTest, WhatWasWrittenBeforeAKillIsThereAfterIt) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        boost::asio::io_context own;
        history::Store store(own, options);
        auto now = std::chrono::system_clock::now();
        for (std::uint64_t i = 1; i <= 300; ++i) store.add(event("hall", i, now));
        bool flushed = false;
        store.flush([&](bool) { flushed = true; });
        while (!flushed) own.run_one();
        // Queued, not yet written: the batch a kill may take.
        for (std::uint64_t i = 301; i <= 310; ++i) store.add(event("hall", i, now));
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    history::Store store(loop, options);
    expect_rows(store, 300, 1, 300);
}

TEST_F(HistoryTest, ABatchIsWrittenByItsTimerWithoutAFlush) {
    options.batch_interval = 50ms;
    {
        history::Store store(loop, options);
        store.add(event("hall", 1, std::chrono::system_clock::now()));
        EXPECT_EQ(store.queued(), 1u);
        while (store.stats().written != 1) loop.run_one();
        // A second connection sees the row: it is committed, not only queued.
        history::Store other(loop, options);
        EXPECT_EQ(rows_of(other).size(), 1u);
    }
}

TEST_F(HistoryTest, RowsOlderThanKeepDaysArePruned) {
    auto now = std::chrono::system_clock::now();
    {
        options.keep_days = 0; // keeps everything while writing
        history::Store store(loop, options);
        store.add(event("hall", 1, now - 40 * 24h));
        store.add(event("hall", 2, now - 29 * 24h));
        store.add(event("hall", 3, now));
    }
    options.keep_days = 30;
    history::Store store(loop, options);
    auto rows = rows_of(store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].seq, 2u);
    std::optional<std::int64_t> removed;
    store.prune([&](std::int64_t n) { removed = n; });
    ASSERT_TRUE(run_until([&] { return removed.has_value(); }));
    EXPECT_EQ(removed, 0);
}

TEST_F(HistoryTest, QueriesFilterByUnitAndTimeAndKeepTheLatest) {
    history::Store store(loop, options);
    auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
    for (std::uint64_t i = 1; i <= 10; ++i) {
        store.add(event("hall", i, t0 + std::chrono::seconds(i)));
        store.add(event("yard", i, t0 + std::chrono::seconds(i)));
    }
    // Events that the history does not keep.
    store.add(event("hall", 11, t0, engine::EventKind::unit_added));
    std::int64_t base = history::to_ms(t0);
    struct Case {
        history::Query q;
        std::vector<std::uint64_t> seqs;
        std::size_t count;
    };
    const Case cases[] = {
        {{"hall", std::nullopt, std::nullopt, 100}, {1, 10}, 10},
        {{"hall", base + 3000, base + 6000, 100}, {3, 5}, 3},
        {{"hall", std::nullopt, std::nullopt, 4}, {7, 10}, 4},
        {{"", base + 9000, std::nullopt, 100}, {9, 10}, 4},
        {{"hall' OR '1'='1", std::nullopt, std::nullopt, 100}, {}, 0},
    };
    for (const Case &c : cases) {
        auto rows = rows_of(store, c.q);
        ASSERT_EQ(rows.size(), c.count) << c.q.unit;
        if (c.count == 0) continue;
        EXPECT_EQ(rows.front().seq, c.seqs[0]);
        EXPECT_EQ(rows.back().seq, c.seqs[1]);
        for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].time_ms, rows[i].time_ms);
    }
}

TEST_F(HistoryTest, ALockHeldByAnotherWriterDropsRowsAndTheWritingResumes) {
    sqlite3 *other = nullptr;
    drops_and_resumes(
        [&] {
            ASSERT_EQ(sqlite3_open(options.path.c_str(), &other), SQLITE_OK);
            // The store may be setting its file up or writing: wait for it, as a writer would.
            sqlite3_busy_timeout(other, 5000);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        },
        [&] {
            EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(other);
        });
}

// A writer that waits for a lock held elsewhere waits on the store's
// thread: the loop goes on meanwhile, and so do the queries that come, up
// to their bound; once the lock goes, the rows and the answers come in.
TEST_F(HistoryTest, AWriteWaitingForALockHoldsUpNeitherTheLoopNorTheRows) {
    options.batch_size = 4;
    options.query_limit = 3;
    std::vector<std::string> lines;
    karveld::Log log{[&](karveld::Log::Level, const std::string &line) { lines.push_back(line); }};
    options.log = &log;
    history::Store store(loop, options);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(options.path.c_str(), &other), SQLITE_OK);
    // The store may be setting its file up or writing: wait for it, as a writer would.
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto now = std::chrono::system_clock::now();
    for (std::uint64_t i = 1; i <= 4; ++i) store.add(event("hall", i, now));
    std::size_t answered = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(store.query({}, [&](std::vector<history::Record> rows, const std::string &) {
            EXPECT_EQ(rows.size(), 4u);
            ++answered;
        }));
    // A fourth waits for none of them: it is refused at once.
    EXPECT_FALSE(store.query({}, [](std::vector<history::Record>, const std::string &) { ADD_FAILURE(); }));
    // The loop runs while the write waits out its 2 s for the lock.
    bool ran = false;
    boost::asio::post(loop, [&] { ran = true; });
    ASSERT_TRUE(run_until([&] { return ran; }));
    EXPECT_EQ(store.stats().written, 0u);
    EXPECT_EQ(store.stats().write_failures, 0u);
    EXPECT_EQ(answered, 0u);
    EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(run_until([&] { return answered == 3; }));
    EXPECT_EQ(store.stats().written, 4u);
    EXPECT_EQ(store.stats().write_failures, 0u);
    EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(HistoryTest, AFullDiskDropsRowsAndTheWritingResumes) {
    // A small file system of the test's own, in a mount namespace of its own.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    mounted = true;
    const auto filler = dir / "filler";
    drops_and_resumes(
        [&] {
            int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            const std::vector<char> block(4096, 'x');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            ASSERT_EQ(errno, ENOSPC);
            close(fd);
        },
        [&] { std::filesystem::remove(filler); });
}

TEST_F(HistoryTest, AConfirmedChangeKeepsItsSource) {
    history::Store store(loop, options);
    auto now = std::chrono::system_clock::now();
    engine::Event failsafe = event("gate", 1, now, engine::EventKind::outputs_confirmed);
    failsafe.source = "failsafe";
    engine::Event web = event("gate", 2, now, engine::EventKind::outputs_confirmed);
    web.source = "web:control";
    store.add(failsafe);
    store.add(web);
    store.add(event("gate", 3, now));
    auto rows = rows_of(store);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].source, "failsafe");
    EXPECT_EQ(rows[1].source, "web:control");
    EXPECT_EQ(rows[2].source, "");
}

// A file written before sources were kept: its rows stay, without a
// source, and new rows keep theirs; opening it again changes nothing more.
TEST_F(HistoryTest, AFileOfTheOlderSchemaGetsTheSourceColumn) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(options.path.c_str(), &db), SQLITE_OK);
    const char *old = "CREATE TABLE events (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, unit TEXT NOT NULL,"
                      " seq INTEGER NOT NULL, kind TEXT NOT NULL, old_bits INTEGER NOT NULL,"
                      " new_bits INTEGER NOT NULL, changed INTEGER NOT NULL, online INTEGER NOT NULL,"
                      " code INTEGER NOT NULL);"
                      "CREATE INDEX events_time ON events (time_ms);"
                      "CREATE INDEX events_unit_time ON events (unit, time_ms);"
                      "INSERT INTO events (time_ms, unit, seq, kind, old_bits, new_bits, changed, online, code)"
                      " VALUES (strftime('%s', 'now') * 1000, 'gate', 1, 'outputs_confirmed', 0, 1, 1, 1, 0);";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        history::Store store(loop, options);
        if (open == 0) {
            engine::Event e = event("gate", 2, std::chrono::system_clock::now(), engine::EventKind::outputs_confirmed);
            e.source = "mqtt";
            store.add(e);
        }
        auto rows = rows_of(store);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].seq, 1u);
        EXPECT_EQ(rows[0].kind, "outputs_confirmed");
        EXPECT_EQ(rows[0].source, "");
        EXPECT_EQ(rows[1].source, "mqtt");
    }
}

TEST(HistoryTime, TextAndMilliseconds) {
    struct Case {
        const char *text;
        std::optional<std::int64_t> ms;
    };
    // A fraction is scaled, not read as a count: \".5\" is 500 ms. Digits alone are taken as
    // milliseconds. The closing Z and the T are required, and a point needs a digit after it.
    const Case cases[] = {
        {"2026-12-25T10:20:30Z", 1798194030000},
        {"2026-12-25T10:20:30.5Z", 1798194030500},
        {"2026-12-25T10:20:30.123Z", 1798194030123},
        {"1798194030123", 1798194030123},
        {"2026-12-25T10:20:30", std::nullopt},
        {"2026-12-25 10:20:30Z", std::nullopt},
        {"2026-13-25T10:20:30Z", std::nullopt},
        {"2026-12-25T10:20:30.Z", std::nullopt},
        {"", std::nullopt},
        {"12x", std::nullopt},
        {"1; DROP TABLE events", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(history::parse_time(c.text), c.ms) << c.text;
    EXPECT_EQ(history::iso8601(1798194030123), "2026-12-25T10:20:30.123Z");
}
