// karveld's log: one line per event to standard error. When standard error
// is the journal's stream (JOURNAL_STREAM names it), each line starts with
// its sd-daemon(3) priority, "<3>" to "<7>"; on a terminal or in a file,
// with "karveld: " and the level's word. Control characters in a message
// (a unit's name, a payload) are shown as '?', so no text can forge a line.
// Never pass a password or token here.
//
// Lines that outside input can repeat at will (a refused login, a failed
// command) are folded: the first of a key goes out, the later ones of the
// same key within its window are only counted, and when the window ends
// one line gives their number.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace karveld {

class Log {
public:
    enum Level { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };
    using TimePoint = std::chrono::steady_clock::time_point;

    // How long a folded line's window lasts, and how many keys are kept
    // at once (further keys share one window until some end).
    static constexpr std::chrono::seconds FOLD_WINDOW{10};
    static constexpr std::size_t FOLD_KEYS = 1024;

    // fd: where the lines go (standard error); journal: whether to write
    // the priority prefixes; Log() finds that out from JOURNAL_STREAM.
    Log();
    Log(int fd, bool journal);
    // Each line to sink instead, as it would be written but without the
    // prefix and newline, under the log's lock (tests keep them).
    using Sink = std::function<void(Level, const std::string &)>;
    explicit Log(Sink sink);

    void write(Level level, std::string_view message);
    void err(std::string_view message) { write(error, message); }
    void warn(std::string_view message) { write(warning, message); }
    void note(std::string_view message) { write(notice, message); }
    void inf(std::string_view message) { write(info, message); }

    // A line that may come again and again: key names its kind and source
    // ("web login 192.0.2.7"). The first of a key is written; those that
    // follow within FOLD_WINDOW are counted, and the window's end writes
    // "<first line> … and 1,234 more like it in the last 10 s".
    void folded(Level level, std::string_view key, std::string_view message);
    // Writes the counts of the windows ended by now; returns when the next
    // open one ends. A timer on the loop calls it (FoldTimer).
    std::optional<TimePoint> end_windows();
    // Writes the counts of every open window at once (at a stop).
    void end_all_windows();
    // Called with the end of each window that opens, outside the lock, in
    // the thread that logged the line.
    void on_window(std::function<void(TimePoint)> wake);
    // The clock the windows run on (tests give their own).
    void set_clock(std::function<TimePoint()> now);

    // A writer of one level, for the engine's Options::log.
    std::function<void(const std::string &)> at(Level level);

    bool journal() const { return journal_; }

private:
    struct Window {
        Level level;
        std::string message; // the line that opened it
        TimePoint end;
        std::uint64_t more = 0; // lines counted since
    };
    void write_locked(Level level, std::string_view message);
    void end_until(TimePoint now); // the lock held

    int fd_;
    bool journal_;
    Sink sink_;
    std::mutex mutex_;
    std::function<TimePoint()> now_;
    std::function<void(TimePoint)> wake_;
    std::unordered_map<std::string, Window> windows_;
    std::deque<std::pair<TimePoint, std::string>> ends_; // the open windows' keys, in the order they end
};

// True when fd is the stream that JOURNAL_STREAM ("device:inode") names.
bool is_journal_stream(int fd);

// 1234567 as "1,234,567".
std::string with_thousands(std::uint64_t n);

} // namespace karveld
