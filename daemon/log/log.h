// karveld's log: one line per event to standard error. When standard error
// is the journal's stream (JOURNAL_STREAM names it), each line starts with
// its sd-daemon(3) priority, "<3>" to "<7>"; on a terminal or in a file,
// with "karveld: " and the level's word. Control characters in a message
// (a unit's name, a payload) are shown as '?', so no text can forge a line.
// Never pass a password or token here.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace karveld {

class Log {
public:
    enum Level { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

    // fd: where the lines go (standard error); journal: whether to write
    // the priority prefixes; Log() finds that out from JOURNAL_STREAM.
    Log();
    Log(int fd, bool journal);

    void write(Level level, std::string_view message);
    void err(std::string_view message) { write(error, message); }
    void warn(std::string_view message) { write(warning, message); }
    void note(std::string_view message) { write(notice, message); }
    void inf(std::string_view message) { write(info, message); }

    // A writer of one level, for the engine's Options::log.
    std::function<void(const std::string &)> at(Level level);

    bool journal() const { return journal_; }

private:
    int fd_;
    bool journal_;
    std::mutex mutex_;
};

// True when fd is the stream that JOURNAL_STREAM ("device:inode") names.
bool is_journal_stream(int fd);

} // namespace karveld
