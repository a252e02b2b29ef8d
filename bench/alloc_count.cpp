// The malloc family over glibc's own entry points, each call counted.
// operator new comes here too, through libstdc++'s malloc, so C++
// allocations are counted with C ones.
#include "alloc_count.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<int64_t> calls{0};

inline void counted() { calls.fetch_add(1, std::memory_order_relaxed); }

} // namespace

namespace bench {

int64_t allocations_so_far() { return calls.load(std::memory_order_relaxed); }

} // namespace bench

extern "C" {

void *malloc(size_t size) noexcept {
    counted();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept {
    counted();
    return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) noexcept {
    counted();
    return __libc_realloc(p, size);
}

void *memalign(size_t alignment, size_t size) noexcept {
    counted();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    counted();
    void *p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"
