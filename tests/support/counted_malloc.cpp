// The program's malloc and its kin: glibc's own, counted (counted_malloc.h).
#include "counted_malloc.h"

#include <stddef.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

__thread bool counting = false;
__thread long allocations = 0;

void count() {
    if (counting) allocations++;
}

} // namespace

extern "C" {
void *malloc(size_t size) {
    count();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
void *realloc(void *block, size_t size) {
    count();
    return __libc_realloc(block, size);
}
void *memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    count();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12; // ENOMEM
}
void free(void *block) { __libc_free(block); }
}

namespace counted_malloc {

void start() {
    allocations = 0;
    counting = true;
}

long stop() {
    counting = false;
    return allocations;
}

Uncounted::Uncounted() : was_(counting) { counting = false; }
Uncounted::~Uncounted() { counting = was_; }

} // namespace counted_malloc
