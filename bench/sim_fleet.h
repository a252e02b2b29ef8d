// Simulated units in karvel-sim processes of their own, so that the units'
// threads and sockets are neither the benchmark's memory nor its file
// limit: each process hosts a share of the units, says when every one of
// them listens (its ready line) and is stopped by its PID.
#ifndef KARVEL_BENCH_SIM_FLEET_H
#define KARVEL_BENCH_SIM_FLEET_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct SimUnit {
    std::string ip;
    std::string fault; // karvel-sim's --fault text ("delay=2", "silent")
};

class SimFleet {
public:
    SimFleet() = default;
    ~SimFleet(); // stops every process
    SimFleet(const SimFleet &) = delete;
    SimFleet &operator=(const SimFleet &) = delete;

    // Starts the units, per_process to a process, all at once, and waits
    // for each process's ready line; false and why when one does not come.
    bool start(const std::string &program, const std::vector<SimUnit> &units, int per_process, std::string *error);
    void stop(); // SIGTERM to each by PID, then waits for it
    int processes() const { return (int)children_.size(); }
    long resident_kb() const; // of all the processes together
    long threads() const;     // theirs, all together

private:
    struct Child {
        pid_t pid = -1;
        int out = -1; // its standard output
    };
    std::vector<Child> children_;
};

} // namespace bench

#endif
