#include "interrupt.h"

#include <errno.h>
#include <initializer_list>
#include <signal.h>
#include <string.h>
#include <time.h>

namespace tool {

namespace {
volatile sig_atomic_t interrupt_seen = 0;

void on_interrupt(int) { interrupt_seen = 1; }
} // namespace

void catch_interrupts() {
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

} // namespace tool
