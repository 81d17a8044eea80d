// The one signal handler of the companion's clean-ups.

#include "kivoimg/ground/kivoimg_signals.h"

#include <cerrno>
#include <pthread.h>

namespace {

// Which record a caught signal belongs to now; each record keeps the one it
// was caught over (below), so records caught in turn nest.
KivoSignalCleanup *volatile g_owner[NSIG];

bool bStopSignal(int sig)
{
    return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// The record's slot for sig, or count when it has none.
std::size_t uSlotOf(const KivoSignalCleanup *c, int sig)
{
    std::size_t i = 0U;
    while (i < c->count && c->signals[i] != sig) {
        i++;
    }
    return i;
}

struct sigaction tHandlerAction();

// The signal now, to the action put back: an ending one ends the run here,
// a stop one stops it until continued.
void vRaiseUnblocked(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)raise(sig);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Only async-signal-safe calls.
void vOnCleanupSignal(int sig)
{
    const int saved_errno = errno;
    KivoSignalCleanup *c = (sig > 0 && sig < NSIG) ? g_owner[sig] : nullptr;
    const std::size_t i = (c != nullptr) ? uSlotOf(c, sig) : 0U;
    if (c == nullptr || i == c->count || !c->caught[i]) {
        errno = saved_errno;
        return;
    }
    c->clean(sig);
    (void)sigaction(sig, &c->before[i], nullptr);
    g_owner[sig] = c->below[i];
    vRaiseUnblocked(sig);
    if (bStopSignal(sig)) {
        const struct sigaction sa = tHandlerAction();
        g_owner[sig] = c;
        (void)sigaction(sig, &sa, nullptr);
        if (c->resumed != nullptr) {
            c->resumed(sig);
        }
    }
    errno = saved_errno;
}

// Every other signal held while a clean-up runs.
struct sigaction tHandlerAction()
{
    struct sigaction sa = {};
    sa.sa_handler = vOnCleanupSignal;
    sigfillset(&sa.sa_mask);
    return sa;
}

}  // namespace

void vKivoCatchSignals(KivoSignalCleanup *c)
{
    const struct sigaction sa = tHandlerAction();
    for (std::size_t i = 0U; i < c->count && i < KIVO_CLEANUP_SIGNALS_MAX; i++) {
        const int sig = c->signals[i];
        c->caught[i] = false;
        if (sigaction(sig, nullptr, &c->before[i]) != 0 || c->before[i].sa_handler == SIG_IGN) {
            continue;
        }
        c->below[i] = g_owner[sig];
        c->caught[i] = true;
        g_owner[sig] = c;
        if (sigaction(sig, &sa, nullptr) != 0) {
            g_owner[sig] = c->below[i];
            c->caught[i] = false;
        }
    }
}

void vKivoGiveBackSignals(KivoSignalCleanup *c)
{
    for (std::size_t i = 0U; i < c->count && i < KIVO_CLEANUP_SIGNALS_MAX; i++) {
        if (c->caught[i]) {
            (void)sigaction(c->signals[i], &c->before[i], nullptr);
            g_owner[c->signals[i]] = c->below[i];
            c->caught[i] = false;
        }
    }
}

void vKivoHoldSignals(const KivoSignalCleanup *c, sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    for (std::size_t i = 0U; i < c->count; i++) {
        sigaddset(&set, c->signals[i]);
    }
    (void)pthread_sigmask(SIG_BLOCK, &set, old);
}

void vKivoReleaseHeldSignals(const sigset_t *old)
{
    (void)pthread_sigmask(SIG_SETMASK, old, nullptr);
}
