/*
 * Redraws a status line on standard error from a second thread while the caller waits. The
 * constructor starts the thread only on a terminal; the destructor stops and joins it. mutex_
 * guards the texts and stop_, so update can change the label between redraws.
 */
#include "progress.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "interrupt.h"
#include "report.h"

namespace tool {

Progress::Progress(const std::string &label, const std::string &bound)
    : label_(label), bound_(bound), start_(std::chrono::steady_clock::now()) {
    if (!isatty(STDERR_FILENO)) return;
    // Interrupts go to the main thread, whose sleeps they cut short.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // A thread inherits its creator's signal mask, so the block must be in place here and is
    // undone afterwards.
    thread_ = std::thread(&Progress::run, this);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Progress::~Progress() {
    if (!thread_.joinable()) return;
    {
        // Under the lock, stop_ can't change between run's test and its wait, which would miss the
        // wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (!interrupted()) fprintf(stderr, "\r\033[K");
    fflush(stderr);
}

void Progress::update(const std::string &label, const std::string &bound) {
    std::lock_guard<std::mutex> lock(mutex_);
    label_ = label;
    bound_ = bound;
}

void Progress::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // After Ctrl-C the line that says what the tool waits for stays.
        if (!interrupted())
            fprintf(stderr, "\r\033[K%s: %s ... %.1f s (%s)", PROGRAM, label_.c_str(), elapsed, bound_.c_str());
        fflush(stderr);
        wake_.wait_for(lock, std::chrono::milliseconds(200));
    }
}

} // namespace tool
