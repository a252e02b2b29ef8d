// The state store: what is put is there after a reopen, under its own
// daemon's id; a write is never dropped, however many come or whatever
// the disk does meanwhile.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "state/store.h"

namespace {

using namespace std::chrono_literals;
using karveld::state::Options;
using karveld::state::Store;
namespace kinds = karveld::kinds;

class StateStore : public testing::Test {
protected:
    StateStore() {
        char tmpl[] = "/tmp/karveld-state-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~StateStore() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::unique_ptr<Store> open(const std::string &scope = "site1") {
        Options o;
        o.dir = dir_ + "/state";
        o.scope = scope;
        o.busy_wait = 10ms;
        o.retry_after = 20ms;
        o.trouble = [this](const std::string &why) { trouble_.push_back(why); };
        return std::make_unique<Store>(loop_, o);
    }

    // Runs the loop until done() holds; false when 10 s pass first.
    template <typename P> bool run_until(P done) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop_.restart();
            loop_.run_for(5ms);
        }
        return true;
    }

    // What a sync says, once the loop has given it.
    std::optional<bool> synced(Store &s) {
        std::optional<bool> result;
        s.sync([&](bool ok) { result = ok; });
        EXPECT_TRUE(run_until([&] { return result.has_value(); }));
        return result;
    }

    boost::asio::io_context loop_;
    std::string dir_;
    std::vector<std::string> trouble_;
};

TEST_F(StateStore, WhatIsPutIsThereAfterAReopenUnderItsOwnDaemonsId) {
    {
        auto s = open();
        s->put(kinds::outputs, "hall", "7");
        s->put(kinds::outputs, "gone", "1");
        s->put(kinds::mqtt_units, "hall", "");
        EXPECT_EQ(synced(*s), true);
        s->erase(kinds::outputs, "gone");
        // Not synced: the stop writes it.
        s->put(kinds::outputs, "yard", "3");
        EXPECT_EQ(s->get(kinds::outputs, "yard"), "3");
    }
    auto again = open();
    EXPECT_EQ(again->table(kinds::outputs), (std::map<std::string, std::string>{{"hall", "7"}, {"yard", "3"}}));
    EXPECT_EQ(again->table(kinds::mqtt_units), (std::map<std::string, std::string>{{"hall", ""}}));
    EXPECT_TRUE(again->table("no such kind").empty());
    // Another daemon in the same directory keeps apart.
    auto other = open("site2");
    EXPECT_TRUE(other->table(kinds::outputs).empty());
    other->put(kinds::outputs, "hall", "1");
    EXPECT_EQ(synced(*other), true);
    other.reset();
    again.reset();
    EXPECT_EQ(open()->get(kinds::outputs, "hall"), "7");
    EXPECT_TRUE(trouble_.empty());
}

TEST_F(StateStore, WritesCoalescePerKeyAndNoneIsLost) {
    {
        auto s = open();
        for (int i = 0; i < 20000; i++) s->put(kinds::outputs, "hall", std::to_string(i % 128));
        for (int i = 0; i < 1000; i++) s->put(kinds::mqtt_units, "u" + std::to_string(i), "");
        s->put(kinds::outputs, "hall", "99");
        // One entry a key at the most: the queue is bounded by the state.
        EXPECT_LE(s->most_queued(), 1001u);
    }
    auto again = open();
    EXPECT_EQ(again->get(kinds::outputs, "hall"), "99");
    EXPECT_EQ(again->table(kinds::mqtt_units).size(), 1000u);
}

// A lock held elsewhere: the loop goes on, the write waits in the queue,
// the failure is said once, and so is the recovery.
TEST_F(StateStore, AWriteThatMeetsALockedFileIsKeptAndTriedAgain) {
    auto s = open();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/state/state.db").c_str(), &db), SQLITE_OK);
    // The store may be setting its file up or writing: wait for it, as a writer would.
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    s->put(kinds::outputs, "hall", "5");
    EXPECT_EQ(synced(*s), false);
    s->put(kinds::outputs, "hall", "7");
    s->put(kinds::outputs, "yard", "1");
    EXPECT_EQ(synced(*s), false);
    ASSERT_EQ(trouble_.size(), 1u);
    EXPECT_NE(trouble_[0].find("locked"), std::string::npos) << trouble_[0];
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(synced(*s), true);
    ASSERT_EQ(trouble_.size(), 2u);
    EXPECT_EQ(trouble_[1], "");
    s.reset();
    auto again = open();
    EXPECT_EQ(again->table(kinds::outputs), (std::map<std::string, std::string>{{"hall", "7"}, {"yard", "1"}}));
}

TEST_F(StateStore, AFileThatIsNoDatabaseOrADirThatCantBeMadeIsRefused) {
    std::filesystem::create_directories(dir_ + "/state");
    std::ofstream(dir_ + "/state/state.db") << std::string(4096, 'x');
    try {
        open();
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
    }
    std::ofstream(dir_ + "/file") << "";
    Options o;
    o.dir = dir_ + "/file/state";
    EXPECT_THROW(Store(loop_, o), std::runtime_error);
}

} // namespace
