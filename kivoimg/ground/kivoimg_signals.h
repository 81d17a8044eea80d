// Clean-up when a signal ends (or stops) the run: one handler for the
// outside signer's run directory, the prompt's echo and the writer's
// temporaries, each a record of its own that passes the signal on to the
// action it found.
#ifndef KIVOIMG_SIGNALS_H
#define KIVOIMG_SIGNALS_H

#include <csignal>
#include <cstddef>

// Signals one record may catch (the prompt's seven are the most).
constexpr std::size_t KIVO_CLEANUP_SIGNALS_MAX = 8U;

// One user of the handler. clean runs from the handler (async-signal-safe
// calls only), then the signal goes to the action found when the record
// was caught: an ending signal ends the run as it would have, whatever
// else (the guard's lock clean-up, another record) it passes through. A
// stop signal (SIGTSTP, SIGTTIN, SIGTTOU) stops the run; once continued the
// record catches it again and resumed (when set) runs.
struct KivoSignalCleanup {
    const int *signals;
    std::size_t count;              // at most KIVO_CLEANUP_SIGNALS_MAX
    void (*clean)(int sig);
    void (*resumed)(int sig);       // null: nothing to do after a stop
    // Kept by the helper.
    struct sigaction before[KIVO_CLEANUP_SIGNALS_MAX];
    KivoSignalCleanup *below[KIVO_CLEANUP_SIGNALS_MAX];
    bool caught[KIVO_CLEANUP_SIGNALS_MAX];
};

// Catch the record's signals, except those the run ignores (nohup's SIGHUP
// stays ignored). Records caught in turn are given back in the reverse order.
void vKivoCatchSignals(KivoSignalCleanup *c);

// The actions found by vKivoCatchSignals back in place.
void vKivoGiveBackSignals(KivoSignalCleanup *c);

// Hold the record's signals back on this thread (delivered once released),
// while what clean reads is changed.
void vKivoHoldSignals(const KivoSignalCleanup *c, sigset_t *old);
void vKivoReleaseHeldSignals(const sigset_t *old);

#endif
