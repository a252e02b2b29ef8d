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

Log::Log(int fd, bool journal) : fd_(fd), journal_(journal) {}

void Log::write(Level level, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 24);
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
    // One write per line, so lines of several threads never mix.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

std::function<void(const std::string &)> Log::at(Level level) {
    return [this, level](const std::string &line) { write(level, line); };
}

} // namespace karveld
