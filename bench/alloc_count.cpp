// The malloc family over glibc's own entry points, each call counted in
// the calling thread's slot. operator new comes here too, through
// libstdc++'s malloc, so C++ allocations are counted with C ones.
#include "alloc_count.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// A slot per thread that ever allocated, claimed at its first call; a
// thread that ends leaves its slot, and one that reuses its id gets a new
// one, so a thread's count only grows.
struct Slot {
    std::atomic<pid_t> tid{0};
    std::atomic<int64_t> count{0};
};
constexpr int SLOTS = 8192;
Slot slots[SLOTS];
std::atomic<int> claimed{0};
thread_local Slot *mine = nullptr; // a plain pointer: no initialisation to run inside malloc

inline void counted() {
    Slot *s = mine;
    if (!s) {
        int k = claimed.fetch_add(1, std::memory_order_relaxed);
        if (k >= SLOTS) return; // uncounted beyond them
        s = &slots[k];
        s->tid.store((pid_t)syscall(SYS_gettid), std::memory_order_release);
        mine = s;
    }
    s->count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

namespace bench {

int64_t allocations_of(pid_t tid) {
    int64_t sum = 0;
    const int n = std::min(claimed.load(std::memory_order_acquire), SLOTS);
    for (int k = 0; k < n; k++)
        if (slots[k].tid.load(std::memory_order_acquire) == tid) sum += slots[k].count.load(std::memory_order_relaxed);
    return sum;
}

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
