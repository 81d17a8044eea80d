// The test executables' settable time(), which fixes the signing tool's clock-seeded salt.
#include "test_clock.h"

#include <algorithm>
#include <time.h>

namespace kt {

std::vector<time_t> clock_values;
std::size_t clock_calls = 0;

}  // namespace kt

extern "C" time_t time(time_t *t) noexcept
{
    time_t now;
    if (kt::clock_values.empty()) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    } else {
        now = kt::clock_values[std::min(kt::clock_calls, kt::clock_values.size() - 1)];
        kt::clock_calls++;
    }
    if (t != nullptr) {
        *t = now;
    }
    return now;
}
