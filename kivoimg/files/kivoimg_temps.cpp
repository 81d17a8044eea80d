// The names of the run's temporaries, and the slots of the named ones that
// an ending signal removes (one record of the companion's signal clean-up).

#include "kivoimg/files/kivoimg_temps.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_signals.h"

namespace {

// Cleanup slots made at a time: a run names few temporaries (none where
// the file system has unnamed ones), a manifest's run many.
constexpr std::size_t CLEANUP_SLOTS_STEP = 8U;
constexpr std::size_t TEMP_RANDOM_CHARS = 10U;

// ---- named temporaries removed when a signal ends the run ----

// Slots changed only while the signals are held back, read by the handler;
// as many as the run has named temporaries at once.
struct CleanupSlot {
    char *name;
    volatile sig_atomic_t used;
};
CleanupSlot *g_cleanup_slots = nullptr;
std::size_t g_cleanup_count = 0U;
// A batch's workers make temporaries side by side: one at a time changes
// the slots. Slot arrays outgrown are kept, not freed: the handler may be
// reading one on another thread.
std::mutex g_cleanup_lock;
// Never destroyed, so that the arrays stay reachable to the process's end.
std::vector<CleanupSlot *> *const g_cleanup_retired = new std::vector<CleanupSlot *>;

// SIGPIPE: a written-through output (standard output, a FIFO) whose reader
// has gone away ends the run as well.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Only async-signal-safe calls; the signal then ends the run as it would
// have ended it.
void vRemoveTemporaries(int)
{
    for (std::size_t i = 0U; i < g_cleanup_count; i++) {
        if (g_cleanup_slots[i].used != 0) {
            (void)unlink(g_cleanup_slots[i].name);
            g_cleanup_slots[i].used = 0;
        }
    }
}

KivoSignalCleanup g_place_signals = {CLEANUP_SIGNALS, sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0],
                                     vRemoveTemporaries, nullptr, {}, {}, {}};

// Room for more slots. False when memory is short.
bool bGrowCleanup()
{
    const std::size_t count = g_cleanup_count + std::max(CLEANUP_SLOTS_STEP, g_cleanup_count);
    auto *slots = new (std::nothrow) CleanupSlot[count];
    if (slots == nullptr) {
        return false;
    }
    for (std::size_t i = 0U; i < count; i++) {
        slots[i].name = (i < g_cleanup_count) ? g_cleanup_slots[i].name : nullptr;
        slots[i].used = (i < g_cleanup_count) ? g_cleanup_slots[i].used : 0;
    }
    if (g_cleanup_slots != nullptr) {
        try {
            g_cleanup_retired->push_back(g_cleanup_slots);
        } catch (const std::bad_alloc &) {
            delete[] slots;
            return false;
        }
    }
    g_cleanup_slots = slots;
    g_cleanup_count = count;
    return true;
}

}  // namespace

// A slot for name, or -1 when memory is short (then the name is only
// removed by the run itself). Called with the signals held back.
int iKivoRegisterTemp(const std::string &name)
{
    const std::lock_guard<std::mutex> hold(g_cleanup_lock);
    for (int pass = 0; pass < 2; pass++) {
        for (std::size_t i = 0U; i < g_cleanup_count; i++) {
            if (g_cleanup_slots[i].used != 0) {
                continue;
            }
            char *copy = new (std::nothrow) char[name.size() + 1U];
            if (copy == nullptr) {
                return -1;
            }
            std::memcpy(copy, name.c_str(), name.size() + 1U);
            delete[] g_cleanup_slots[i].name;
            g_cleanup_slots[i].name = copy;
            g_cleanup_slots[i].used = 1;
            return static_cast<int>(i);
        }
        if (pass == 0 && !bGrowCleanup()) {
            return -1;
        }
    }
    return -1;
}

void vKivoUnregisterTemp(int *slot)
{
    const std::lock_guard<std::mutex> hold(g_cleanup_lock);
    if (*slot >= 0) {
        g_cleanup_slots[*slot].used = 0;
        *slot = -1;
    }
}

// ---- names ----

// dir/.kivoimg-XXXXXXXXXX, letters and digits from the process, a count and
// the clock: the name need only be new (a name taken is found by the
// caller's EEXIST and another one tried), so the salt's random source is
// left alone.
std::string sKivoTempName(const std::string &dir)
{
    static const char ALNUM[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::uint64_t s_count = 0U;
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    std::uint64_t v = (static_cast<std::uint64_t>(getpid()) << 40U) ^ (++s_count << 32U) ^
                      static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(ts.tv_sec) << 20U);
    std::string name = dir + "/" + KIVO_TEMP_PREFIX;
    for (std::size_t i = 0U; i < TEMP_RANDOM_CHARS; i++) {
        name += ALNUM[v % (sizeof ALNUM - 1U)];
        v = v / (sizeof ALNUM - 1U) + (v << 57U) * 0x9E3779B97F4A7C15ULL;
    }
    return name;
}

void vInstallPlaceSignalCleanup()
{
    static bool s_installed = false;
    if (s_installed) {
        return;
    }
    s_installed = true;
    vKivoCatchSignals(&g_place_signals);
}


void vKivoHoldTempSignals(sigset_t *old)
{
    vKivoHoldSignals(&g_place_signals, old);
}
