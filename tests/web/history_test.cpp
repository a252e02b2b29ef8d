// The history store: batches survive a kill -9 of the writer, old rows
// are pruned, queries filter by unit and time and keep the latest rows,
// and outside text never changes the SQL.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <filesystem>

#include "history.hpp"

using namespace karvel;
using namespace std::chrono_literals;

namespace {

engine::Event event(const std::string &unit, std::uint64_t seq, std::chrono::system_clock::time_point wall,
                    engine::EventKind kind = engine::EventKind::inputs_changed) {
    engine::Event e{};
    e.kind = kind;
    e.unit = unit;
    e.seq = seq;
    e.wall = wall;
    e.old_bits = 0;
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
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    history::Options options;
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
        store.flush();
        // Queued, not yet written: the batch a kill may take.
        for (std::uint64_t i = 301; i <= 310; ++i) store.add(event("hall", i, now));
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    history::Store store(loop, options);
    history::Query q;
    q.limit = 10000;
    auto rows = store.query(q);
    ASSERT_EQ(rows.size(), 300u);
    EXPECT_EQ(rows.front().seq, 1u);
    EXPECT_EQ(rows.back().seq, 300u);
}

TEST_F(HistoryTest, ABatchIsWrittenByItsTimerWithoutAFlush) {
    options.batch_interval = 50ms;
    {
        history::Store store(loop, options);
        store.add(event("hall", 1, std::chrono::system_clock::now()));
        EXPECT_EQ(store.queued(), 1u);
        while (store.queued() != 0) loop.run_one();
        // A second connection sees the row: it is committed, not only queued.
        history::Store other(loop, options);
        EXPECT_EQ(other.query({}).size(), 1u);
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
    auto rows = store.query({});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].seq, 2u);
    EXPECT_EQ(store.prune(), 0);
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
        auto rows = store.query(c.q);
        ASSERT_EQ(rows.size(), c.count) << c.q.unit;
        if (c.count == 0) continue;
        EXPECT_EQ(rows.front().seq, c.seqs[0]);
        EXPECT_EQ(rows.back().seq, c.seqs[1]);
        for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].time_ms, rows[i].time_ms);
    }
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
    auto rows = store.query({});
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
        auto rows = store.query({});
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
