// The writer's policy table and what its files share (the public output
// rule is in kivoimg_place.h).
#ifndef KIVOIMG_RULE_H
#define KIVOIMG_RULE_H

#include <string>
#include <sys/stat.h>

#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_status.h"

// Symbolic links followed from one name, as the kernel allows.
constexpr int KIVO_LINK_HOPS_MAX = 40;

// One row per kind of output: how its files are made and what may stand
// under their names. Standard output beside --json is refused for every kind.
struct KivoOutPolicy {
    KivoOutKind kind;
    bool b_secret_mode;   // mode 0600 whatever the umask
    bool b_through;       // an existing device, FIFO or socket is written through, else refused
};

const KivoOutPolicy *pKivoOutPolicy(KivoOutKind kind);

// A file with its own mode is the public one among a run's secret files.
const KivoOutPolicy *pKivoFilePolicy(const KivoOutFile *f, KivoOutKind run);

// What the row allows to stand under path (st: what stat found there).
// KIVOIMG_OK, or KIVOIMG_ERROR after a message.
KivoExit iKivoCheckPolicyAllows(const char *path, const struct stat *st, const KivoOutPolicy *pol);

// The directory part of a path, "." when it has none.
std::string sKivoDirOf(const std::string &path);

#endif
