// What the benchmarks share: timing and its summary, the record sequences
// the library sends, a raw client making the library's exchange, a raw
// server answering like a unit in the least work, and process figures.
#ifndef KARVEL_BENCH_COMMON_H
#define KARVEL_BENCH_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

struct Stats {
    double median, p99, max;
};
Stats summarize(std::vector<double> samples);

// The 17 records of Dv_Output and the 20 of Dv_Input / Dv_InOut for a
// value, as the library builds them.
std::vector<uint8_t> output_records(int value);
std::vector<uint8_t> scan_records(int value, bool write_outputs);

// The library's exchange made by hand: connect to ip:30704, the records
// in one send, read until expect reply bytes came, shut down and close.
bool raw_exchange(const char *ip, const std::vector<uint8_t> &records, size_t expect);

// A pin port that does no more than a unit must: each batch of records
// read is answered in one write, 5 zero-level bytes per whole record,
// until the peer closes. Serves one connection at a time on its thread.
class RawServer {
public:
    ~RawServer();
    bool start(const char *ip, std::string *error);

private:
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    void run();
};

// CPU time of the calling thread so far, in µs.
double thread_cpu_us();

// Resident memory of this process in kB, and its threads.
long resident_kb();
int thread_count();
// Raises the open-file limit to the hard limit (many units, many sockets).
void raise_file_limit();

} // namespace bench

#endif
