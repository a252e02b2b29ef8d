// Heap allocations per thread: the malloc family is wrapped
// (alloc_count.cpp, linked into a benchmark that wants it) and each call
// counted for the thread that made it.
#ifndef KARVEL_BENCH_ALLOC_COUNT_H
#define KARVEL_BENCH_ALLOC_COUNT_H

#include <stdint.h>
#include <sys/types.h>

namespace bench {

// The allocations made so far by the thread with kernel id `tid`.
int64_t allocations_of(pid_t tid);

} // namespace bench

#endif
