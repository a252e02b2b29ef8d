// A clock for the tests that check the library's time-outs.
#ifndef KARVEL_TESTS_ELAPSED_H
#define KARVEL_TESTS_ELAPSED_H

#include <chrono>

namespace karvel_test {

// Milliseconds that f takes.
template <typename F> long long elapsed_ms(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace karvel_test

#endif
