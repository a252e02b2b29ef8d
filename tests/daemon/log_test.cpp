// The log: the journal's priority prefixes only on the journal's own
// stream, no text that could forge a line, and repeated lines folded into
// a count per window, on a clock of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "log/fold_timer.h"
#include "log/log.h"

namespace {

std::string read_all(int fd) {
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

using namespace std::chrono_literals;

// A log into a pipe, on a clock that moves only when told.
class FoldedLog : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        log.emplace(fds[1], false);
        log->set_clock([this] { return now; });
    }
    void TearDown() override {
        log.reset();
        close(fds[0]);
        close(fds[1]);
    }
    // The lines written since the last call.
    std::vector<std::string> lines() {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        std::vector<std::string> out;
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }

    int fds[2];
    karveld::Log::TimePoint now = std::chrono::steady_clock::now();
    std::optional<karveld::Log> log;
};

} // namespace

TEST_F(FoldedLog, ABurstIsOneLineAndItsCountAtTheWindowsEnd) {
    int woken = 0;
    log->on_window([&](karveld::Log::TimePoint end) {
        woken++;
        EXPECT_EQ(end, now + 10s);
    });
    for (int i = 0; i < 9999; ++i) {
        log->folded(karveld::Log::warning, "web login 192.0.2.7",
                    "web: refused a login from 192.0.2.7:" + std::to_string(40000 + i % 100));
        if (i == 10) log->folded(karveld::Log::warning, "web login 192.0.2.8", "web: refused a login from 192.0.2.8:1");
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"karveld: warning: web: refused a login from 192.0.2.7:40000",
                                                 "karveld: warning: web: refused a login from 192.0.2.8:1"}));
    EXPECT_EQ(woken, 2);
    now += 9999ms;
    EXPECT_EQ(log->end_windows(), now + 1ms);
    EXPECT_TRUE(lines().empty());
    now += 1ms;
    EXPECT_EQ(log->end_windows(), std::nullopt);
    // The second source came once: no count of its own.
    EXPECT_EQ(lines(), (std::vector<std::string>{"karveld: warning: web: refused a login from 192.0.2.7:40000 … and "
                                                 "9,998 more like it in the last 10 s"}));
    // After its window a key starts again with a line of its own.
    log->folded(karveld::Log::warning, "web login 192.0.2.7", "web: refused a login from 192.0.2.7:5");
    EXPECT_EQ(lines(), std::vector<std::string>{"karveld: warning: web: refused a login from 192.0.2.7:5"});
    EXPECT_EQ(woken, 3);
}

TEST_F(FoldedLog, KeysBeyondTheBoundShareOneWindow) {
    const std::size_t keys = karveld::Log::FOLD_KEYS + 500;
    for (std::size_t i = 0; i < keys; ++i)
        log->folded(karveld::Log::notice, "modbus " + std::to_string(i), "modbus: peer " + std::to_string(i));
    auto first = lines();
    ASSERT_EQ(first.size(), karveld::Log::FOLD_KEYS + 1);
    EXPECT_EQ(first.back(), "karveld: modbus: peer " + std::to_string(karveld::Log::FOLD_KEYS));
    now += 10s;
    log->end_windows();
    auto counted = lines();
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_NE(counted[0].find("and 499 more lines of other kinds or sources in the last 10 s"), std::string::npos)
        << counted[0];
}

TEST_F(FoldedLog, TheLoopsTimerWritesTheCountAndAStopWritesWhatIsOpen) {
    boost::asio::io_context loop;
    {
        karveld::FoldTimer timer(loop, *log);
        // The window ends now in the loop's time, a moment after on the log's.
        now = std::chrono::steady_clock::now() - 10s;
        for (int i = 0; i < 3; ++i) log->folded(karveld::Log::warning, "mqtt refused a", "refused a command on a");
        now += 10s;
        loop.run_for(2s);
        EXPECT_EQ(lines(), (std::vector<std::string>{"karveld: warning: refused a command on a",
                                                     "karveld: warning: refused a command on a … and 2 more like it "
                                                     "in the last 10 s"}));
        for (int i = 0; i < 5; ++i) log->folded(karveld::Log::warning, "mqtt refused b", "refused a command on b");
        lines();
    }
    EXPECT_EQ(lines(), std::vector<std::string>{"karveld: warning: refused a command on b … and 4 more like it in the "
                                                "last 10 s"});
}

TEST(DaemonLog, NumbersWithThousandsSeparators) {
    const std::pair<std::uint64_t, const char *> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {9998, "9,998"}, {1234567, "1,234,567"}, {100000, "100,000"}};
    for (const auto &[n, text] : cases) EXPECT_EQ(karveld::with_thousands(n), text) << n;
}

TEST(DaemonLog, ThePrioritiesGoOnlyToTheJournalsStream) {
    int journal[2], other[2];
    ASSERT_EQ(pipe(journal), 0);
    ASSERT_EQ(pipe(other), 0);
    struct stat st {};
    ASSERT_EQ(fstat(journal[1], &st), 0);
    std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    EXPECT_TRUE(karveld::is_journal_stream(journal[1]));
    EXPECT_FALSE(karveld::is_journal_stream(other[1]));
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(karveld::is_journal_stream(journal[1]));

    karveld::Log to_journal(journal[1], true), to_terminal(other[1], false);
    to_journal.warn("broker lost");
    EXPECT_EQ(read_all(journal[0]), "<4>broker lost\n");
    to_journal.note("started");
    EXPECT_EQ(read_all(journal[0]), "<5>started\n");
    to_terminal.err("bad\nkarveld: forged line\r");
    EXPECT_EQ(read_all(other[0]), "karveld: error: bad?karveld: forged line?\n");
    for (int fd : {journal[0], journal[1], other[0], other[1]}) close(fd);
}

// A log into a function (the rooms' tests read theirs so): each line with
// its level, shown as it would be written, and folded like any other.
TEST(DaemonLog, ASinkGetsEachLineWithItsLevel) {
    std::vector<std::pair<karveld::Log::Level, std::string>> lines;
    karveld::Log log{[&](karveld::Log::Level level, const std::string &line) { lines.emplace_back(level, line); }};
    log.err("bad\nkarveld: forged line\r");
    log.folded(karveld::Log::warning, "web login 192.0.2.7", "refused");
    log.folded(karveld::Log::warning, "web login 192.0.2.7", "refused");
    log.end_all_windows();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::pair(karveld::Log::error, std::string("bad?karveld: forged line?")));
    EXPECT_EQ(lines[1], std::pair(karveld::Log::warning, std::string("refused")));
    EXPECT_EQ(lines[2].first, karveld::Log::warning);
    EXPECT_NE(lines[2].second.find("1 more like it"), std::string::npos) << lines[2].second;
}
