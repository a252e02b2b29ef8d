// Heap allocations of the whole process: the malloc family is wrapped
// (alloc_count.cpp, linked into a benchmark that wants it) and each call
// counted.
#ifndef KARVEL_BENCH_ALLOC_COUNT_H
#define KARVEL_BENCH_ALLOC_COUNT_H

#include <stdint.h>

namespace bench {

int64_t allocations_so_far();

} // namespace bench

#endif
