#include "interrupt.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "report.h"

namespace tool {

namespace {
volatile sig_atomic_t interrupt_seen = 0;
std::atomic<int> ctrl_c_count{0}; // lock-free, so safe in the handler
volatile sig_atomic_t must_finish_now = 0;
std::atomic<const char *> waiting_for{nullptr};
bool stderr_terminal = false;

// Async-signal-safe: write(2) of each piece.
void say(std::initializer_list<const char *> pieces) {
    // Off the progress line first, so that the line stays readable.
    if (stderr_terminal && write(STDERR_FILENO, "\r\033[K", 4) < 0) return;
    for (const char *piece : pieces)
        if (write(STDERR_FILENO, piece, strlen(piece)) < 0) return;
}

void on_interrupt(int number) {
    interrupt_seen = 1;
    // A reader that went away is no one to talk to.
    if (number == SIGPIPE) return;
    const char *what = waiting_for.load();
    int count = ctrl_c_count.fetch_add(1) + 1;
    if (!what) return;
    if (count == 1) {
        if (must_finish_now) say({PROGRAM, ": stopping after ", what, "\n"});
        else say({PROGRAM, ": stopping after ", what, "; Ctrl-C again to quit now\n"});
    } else if (must_finish_now) {
        say({PROGRAM, ": still waiting for ", what,
             ": a unit left in the middle of its address dialogue may answer on neither address\n"});
    } else {
        say({PROGRAM, ": quit at once; the call under way was abandoned\n"});
        _exit(EXIT_INTERRUPTED);
    }
}
} // namespace

void catch_interrupts() {
    stderr_terminal = isatty(STDERR_FILENO) != 0;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // A closed terminal or a reader that went away (watch | head) ends the
    // command the same way, rather than killing it before Dv_Close.
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(number, &action, nullptr);
}

bool interrupted() { return interrupt_seen != 0; }

bool pause_unless_interrupted(double seconds) {
    timespec left;
    left.tv_sec = (time_t)seconds;
    left.tv_nsec = (long)((seconds - (double)left.tv_sec) * 1e9);
    // The handler cuts the sleep short (no SA_RESTART).
    while (!interrupted() && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return !interrupted();
}

Waiting::Waiting(const std::string &what, bool must_finish) : what_(what) {
    must_finish_now = must_finish ? 1 : 0;
    waiting_for.store(what_.c_str());
}

Waiting::~Waiting() {
    waiting_for.store(nullptr);
    must_finish_now = 0;
}

} // namespace tool
