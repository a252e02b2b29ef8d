#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace karveld {

bool is_journal_stream(int fd) {
    const char *e = std::getenv("JOURNAL_STREAM");
    if (!e) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(e, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

Log::Log() : Log(2, is_journal_stream(2)) {}

Log::Log(int fd, bool journal) : fd_(fd), journal_(journal), now_([] { return std::chrono::steady_clock::now(); }) {}

Log::Log(Sink sink) : Log(-1, false) { sink_ = std::move(sink); }

void Log::write(Level level, std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_locked(level, message);
}

void Log::write_locked(Level level, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 24);
    if (sink_) {
        for (char c : message) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        return sink_(level, line);
    }
    if (journal_) {
        line += '<';
        line += static_cast<char>('0' + level);
        line += '>';
    } else {
        line += "karveld: ";
        if (level == error) line += "error: ";
        else if (level == warning) line += "warning: ";
    }
    for (char c : message) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    line += '\n';
    // One write per line, under the lock, so lines of several threads never mix.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

namespace {

// The key that the lines beyond FOLD_KEYS share (no caller's key starts so).
constexpr std::string_view OTHERS = "\x01others";

} // namespace

void Log::folded(Level level, std::string_view key, std::string_view message) {
    std::optional<TimePoint> opened;
    std::function<void(TimePoint)> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const TimePoint now = now_();
        end_until(now);
        std::string k(key);
        auto it = windows_.find(k);
        if (it == windows_.end() && windows_.size() >= FOLD_KEYS) {
            k = OTHERS;
            it = windows_.find(k);
        }
        if (it != windows_.end()) {
            it->second.more++;
            return;
        }
        windows_.emplace(k, Window{level, std::string(message), now + FOLD_WINDOW});
        ends_.emplace_back(now + FOLD_WINDOW, k);
        write_locked(level, message);
        opened = now + FOLD_WINDOW;
        wake = wake_;
    }
    if (wake) wake(*opened);
}

void Log::end_until(TimePoint now) {
    while (!ends_.empty() && ends_.front().first <= now) {
        auto it = windows_.find(ends_.front().second);
        const Window &w = it->second;
        if (w.more > 0) {
            const std::string seconds = std::to_string(FOLD_WINDOW.count());
            if (it->first == OTHERS)
                write_locked(w.level, "and " + with_thousands(w.more) +
                                          " more lines of other kinds or sources in the last " + seconds +
                                          " s, folded as the log keeps at most " + std::to_string(FOLD_KEYS) +
                                          " kinds at once");
            else
                write_locked(w.level, w.message + " … and " + with_thousands(w.more) + " more like it in the last " +
                                          seconds + " s");
        }
        windows_.erase(it);
        ends_.pop_front();
    }
}

std::optional<Log::TimePoint> Log::end_windows() {
    std::lock_guard<std::mutex> lock(mutex_);
    end_until(now_());
    if (ends_.empty()) return std::nullopt;
    return ends_.front().first;
}

void Log::end_all_windows() {
    std::lock_guard<std::mutex> lock(mutex_);
    end_until(TimePoint::max());
}

void Log::on_window(std::function<void(TimePoint)> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
}

void Log::set_clock(std::function<TimePoint()> now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = std::move(now);
}

std::string with_thousands(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::function<void(const std::string &)> Log::at(Level level) {
    return [this, level](const std::string &line) { write(level, line); };
}

} // namespace karveld
