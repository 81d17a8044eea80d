// The writer's rules: the policy table of output kinds and the output rule
// (an output is never an input nor another output, whatever the spelling;
// never standard output beside --json).

#include "kivoimg/files/kivoimg_rule.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

// The rows of the policy table (see kivoimg_rule.h).
constexpr KivoOutPolicy OUT_POLICIES[] = {
    {KivoOutKind::SECRET, true, false},
    {KivoOutKind::PUBLIC, false, true},
    {KivoOutKind::IMAGE, false, true},
};

const char *sWhatIsIt(mode_t m)
{
    if (S_ISFIFO(m)) {
        return "a FIFO";
    }
    if (S_ISSOCK(m)) {
        return "a socket";
    }
    return S_ISCHR(m) || S_ISBLK(m) ? "a device" : "not a regular file";
}

// ---- the output rule ----

bool g_beside_json = false;

// /dev/null takes anything, also beside the document.
bool bIsNullDevice(const struct stat *st)
{
    struct stat null_st;
    return S_ISCHR(st->st_mode) && stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode) &&
           st->st_rdev == null_st.st_rdev;
}

// Whether path names the file open as descriptor 1; st: what stat found there.
bool bNamesStdout(const char *path, struct stat *st)
{
    struct stat out_st;
    return stat(path, st) == 0 && fstat(STDOUT_FILENO, &out_st) == 0 && st->st_dev == out_st.st_dev &&
           st->st_ino == out_st.st_ino;
}

KivoExit iRefuseStdout(const char *path)
{
    struct stat st;
    if (g_beside_json && bNamesStdout(path, &st) && !bIsNullDevice(&st)) {
        vKivoErr("%s: is the standard output, where the JSON document goes; name a file, or leave out --json",
                 path);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// Where a name leads: its symbolic links followed by name (a dangling one to
// where it points), then its directory made absolute, so that two spellings
// of one place compare equal; and the file there, if there is one.
struct PlaceId {
    std::string where;
    bool b_exists;
    std::pair<dev_t, ino_t> file;
};

std::string sLinkTarget(const std::string &link)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1U);
    if (n <= 0) {
        return "";
    }
    target[n] = '\0';
    return (target[0] == '/') ? std::string(target) : sKivoDirOf(link) + "/" + target;
}

std::string sBaseOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos) ? path : path.substr(slash + 1U);
}

PlaceId tPlaceOf(const char *path)
{
    std::string p = path;
    struct stat st;
    for (int hops = 0; hops < KIVO_LINK_HOPS_MAX && lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode); hops++) {
        const std::string next = sLinkTarget(p);
        if (next.empty()) {
            break;
        }
        p = next;
    }
    PlaceId id;
    char real[PATH_MAX];
    id.where = (realpath(sKivoDirOf(p).c_str(), real) != nullptr) ? std::string(real) + "/" + sBaseOf(p) : p;
    id.b_exists = stat(path, &st) == 0;
    id.file = id.b_exists ? std::make_pair(st.st_dev, st.st_ino) : std::make_pair(dev_t(0), ino_t(0));
    return id;
}

// The files seen so far, by place and by identity, with their names as given.
struct SeenFiles {
    std::map<std::string, const char *> by_place;
    std::map<std::pair<dev_t, ino_t>, const char *> by_file;

    const char *pFind(const PlaceId &id) const
    {
        const auto p = by_place.find(id.where);
        if (p != by_place.end()) {
            return p->second;
        }
        const auto f = id.b_exists ? by_file.find(id.file) : by_file.end();
        return (f != by_file.end()) ? f->second : nullptr;
    }

    void vAdd(const PlaceId &id, const char *name)
    {
        by_place.emplace(id.where, name);
        if (id.b_exists) {
            by_file.emplace(id.file, name);
        }
    }
};

// A name under /proc is one of this run's descriptors, /proc/self/fd/N:
// one not open yet would be the run's own temporary or input by the time
// it is written, and a file without a name would be put under the
// "(deleted)" name its link shows. KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iRefuseUnopenedDescriptor(const char *path, const PlaceId &id)
{
    struct stat st;
    const bool b_unopened = !id.b_exists && id.where.rfind("/proc/", 0) == 0;
    if (b_unopened || (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0U)) {
        vKivoErr("%s: names no file this run was given open (or one without a name); name the file itself",
                 path);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

}  // namespace

std::string sKivoDirOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return (slash == 0U) ? std::string("/") : path.substr(0U, slash);
}

// No default: a new kind does not compile until it has its row.
const KivoOutPolicy *pKivoOutPolicy(KivoOutKind kind)
{
    switch (kind) {
    case KivoOutKind::SECRET:
        return &OUT_POLICIES[0];
    case KivoOutKind::PUBLIC:
        return &OUT_POLICIES[1];
    case KivoOutKind::IMAGE:
        return &OUT_POLICIES[2];
    }
    return &OUT_POLICIES[0];
}

// A file with its own mode is the public one among a run's secret files.
const KivoOutPolicy *pKivoFilePolicy(const KivoOutFile *f, KivoOutKind run)
{
    return pKivoOutPolicy((f->own_mode != 0U) ? KivoOutKind::PUBLIC : run);
}

// A secret is never written into a file that another user may have put
// there for reading it: only a new regular file of its own, --force or not.
KivoExit iKivoCheckPolicyAllows(const char *path, const struct stat *st, const KivoOutPolicy *pol)
{
    if (!pol->b_through && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        vKivoErr("%s: is %s; a file that holds a secret is written only as a new regular file: remove it or "
                 "name another",
                 path, sWhatIsIt(st->st_mode));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

void vKivoOutputsBesideJson(bool b_json)
{
    g_beside_json = b_json;
}

KivoExit iKivoCheckOutputs(const char *const *outs, std::size_t n_out, const char *const *ins, std::size_t n_in)
{
    SeenFiles inputs;
    for (std::size_t i = 0U; i < n_in; i++) {
        if (ins[i] != nullptr) {
            inputs.vAdd(tPlaceOf(ins[i]), ins[i]);
        }
    }
    SeenFiles outputs;
    for (std::size_t i = 0U; i < n_out; i++) {
        if (outs[i] == nullptr) {
            continue;
        }
        if (iRefuseStdout(outs[i]) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
        const PlaceId id = tPlaceOf(outs[i]);
        if (iRefuseUnopenedDescriptor(outs[i], id) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
        const char *input = inputs.pFind(id);
        if (input != nullptr) {
            vKivoErr("%s: is also an input (%s); choose another output name", outs[i], input);
            return KIVOIMG_ERROR;
        }
        if (outputs.pFind(id) != nullptr) {
            vKivoErr("%s: named for two outputs; choose another name", outs[i]);
            return KIVOIMG_ERROR;
        }
        outputs.vAdd(id, outs[i]);
    }
    return KIVOIMG_OK;
}

KivoExit iKivoCheckStdoutOutput(const char *const *ins, std::size_t n_in)
{
    for (std::size_t i = 0U; i < n_in; i++) {
        struct stat st;
        // A terminal, a pipe or a device is no image.
        if (ins[i] != nullptr && bNamesStdout(ins[i], &st) && S_ISREG(st.st_mode)) {
            vKivoErr("-: standard output is also an input (%s); redirect it to another file", ins[i]);
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

KivoExit iKivoCheckOutputKinds(const char *const *outs, const KivoOutKind *kinds, std::size_t n)
{
    for (std::size_t i = 0U; i < n; i++) {
        struct stat st;
        if (outs[i] != nullptr && stat(outs[i], &st) == 0 &&
            iKivoCheckPolicyAllows(outs[i], &st, pKivoOutPolicy(kinds[i])) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}
