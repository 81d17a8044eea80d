// The writer's temporaries: the names it gives them, and the named ones an
// ending signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE) removes.
#ifndef KIVOIMG_TEMPS_H
#define KIVOIMG_TEMPS_H

#include <csignal>
#include <string>

// Names this run gives its temporaries and the previous files: short, so
// that any output name up to NAME_MAX has room beside them.
constexpr char KIVO_TEMP_PREFIX[] = ".kivoimg-";

// dir/.kivoimg-XXXXXXXXXX: a name to try (another one after EEXIST).
std::string sKivoTempName(const std::string &dir);

// A slot that has name removed if a signal ends the run, or -1 when memory
// is short (then only the run removes it). With the signals held back.
int iKivoRegisterTemp(const std::string &name);
// The slot given back (set to -1); nothing for -1.
void vKivoUnregisterTemp(int *slot);

// Hold the ending signals back on this thread, while a temporary is named
// and registered; vKivoReleaseHeldSignals (ground) gives them back.
void vKivoHoldTempSignals(sigset_t *old);

#endif
