// A line on a terminal that shows what a long wait is doing: its label,
// the seconds elapsed and the bound. Prints nothing when standard error
// is not a terminal.
#ifndef KARVEL_TOOL_PROGRESS_H
#define KARVEL_TOOL_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tool {

class Progress {
public:
    // bound: the longest the wait can take, as a phrase ("at most 5.1 s").
    Progress(const std::string &label, const std::string &bound);
    ~Progress(); // clears the line
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(const std::string &label, const std::string &bound);

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string label_, bound_;
    bool stop_ = false;
    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
};

} // namespace tool

#endif
