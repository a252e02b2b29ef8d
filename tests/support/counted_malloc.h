// Heap allocations counted on one thread. A test program that builds
// counted_malloc.cpp among its sources replaces malloc and its kin with
// glibc's own, counted on the thread that asks while it asks: what other
// threads (a simulated unit's) allocate is not counted. The count sits
// below operator new and below Asio's aligned_alloc alike. Sanitizers
// replace malloc too: such a program is left out of their builds.
#ifndef KARVEL_TESTS_COUNTED_MALLOC_H
#define KARVEL_TESTS_COUNTED_MALLOC_H

namespace counted_malloc {

// Counting on this thread from zero, and off again with the count.
void start();
long stop();

// Not counted while it lives (a test's own bookkeeping inside a count).
class Uncounted {
public:
    Uncounted();
    ~Uncounted();
    Uncounted(const Uncounted &) = delete;
    Uncounted &operator=(const Uncounted &) = delete;

private:
    bool was_;
};

// The heap allocations that f makes on this thread.
template <typename F> long allocations_of(F f) {
    start();
    f();
    return stop();
}

} // namespace counted_malloc

#endif
