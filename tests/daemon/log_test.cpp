// The log: the journal's priority prefixes only on the journal's own
// stream, and no text that could forge a line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "log/log.h"

namespace {

std::string read_all(int fd) {
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

} // namespace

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
