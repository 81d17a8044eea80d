// The test executables' settable time(), which fixes the signing tool's clock-seeded salt.
#ifndef KIVO_TEST_CLOCK_H
#define KIVO_TEST_CLOCK_H

// The clock of a test executable that links kivo_test_clock: its time()
// replaces the C library's for all code linked into the executable, so that
// the PSS salt, which is drawn from the generator seeded with time(), can be
// fixed by the test.

#include <cstddef>
#include <ctime>
#include <vector>

namespace kt {

// While clock_values is not empty, each call of time() gives the next value
// and the last one repeats; clock_calls counts the calls that read it. Empty:
// the real time.
extern std::vector<time_t> clock_values;
extern std::size_t clock_calls;

// Fixes the clock for one scope.
struct FixedClock {
    explicit FixedClock(time_t t) { set(t); }
    ~FixedClock() { clock_values.clear(); }
    FixedClock(const FixedClock &) = delete;
    FixedClock &operator=(const FixedClock &) = delete;
    void set(time_t t)
    {
        clock_values = {t};
        clock_calls = 0;
    }
};

}  // namespace kt

#endif
