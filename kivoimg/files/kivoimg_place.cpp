// Putting a run's outputs in place: resolution of each target, temporaries,
// the lock of the target directories, the previous files kept until all are
// in place (the names of temporaries and their removal when a signal ends
// the run are kivoimg_temps').

#include "kivoimg/files/kivoimg_place.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/files/kivoimg_rule.h"
#include "kivoimg/files/kivoimg_temps.h"
#include "kivoimg/ground/kivoimg_signals.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "prot/KivoImgGuard.h"

namespace {

// Zero padding is written from this block, whatever its length.
constexpr std::size_t ZERO_CHUNK = 65536U;
const std::uint8_t ZERO_BLOCK[ZERO_CHUNK] = {};
constexpr int TEMP_NAME_TRIES = 100;
// A staged temporary is copied to a device or FIFO in pieces of this size.
constexpr std::size_t COPY_PIECE = 1U << 20U;

// ---- targets ----

enum TargetKind : std::uint8_t { TARGET_NEW, TARGET_REGULAR, TARGET_THROUGH };

struct Target {
    const KivoOutFile *file;
    std::string final_path;   // what is written through or replaced
    TargetKind kind;
    int tmp_fd;               // the unnamed temporary, else -1
    std::string tmp_name;     // the temporary's name, once it has one
    int cleanup_slot;
    std::string backup;       // second name of the previous file, once made
    bool b_backup_moved;      // the previous file was renamed aside, not linked
};

// The kernel's protected_symlinks rule: a link in a sticky, world-writable
// directory is followed only when the caller or the directory's owner owns it.
bool bLinkMayBeFollowed(const std::string &link, const struct stat *lst)
{
    struct stat dst;
    if (stat(sKivoDirOf(link).c_str(), &dst) != 0) {
        return true;
    }
    const bool b_shared = (dst.st_mode & S_ISVTX) != 0 && (dst.st_mode & S_IWOTH) != 0;
    return !b_shared || lst->st_uid == geteuid() || lst->st_uid == dst.st_uid;
}

KivoExit iRefuseLink(const char *path, const std::string &link)
{
    vKivoErr("%s: %s is a symbolic link in a sticky, world-writable directory, owned neither by you nor by the "
             "directory's owner; refused as the kernel refuses to follow it",
             path, link.c_str());
    return KIVOIMG_ERROR;
}

// Follow the links of a regular or new target by name, to the file a
// rename must replace.
KivoExit iFollowLinks(const char *path, Target *t)
{
    std::string p = path;
    struct stat st;
    for (int hops = 0; lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode); hops++) {
        if (hops >= KIVO_LINK_HOPS_MAX) {
            vKivoErr("%s: too many levels of symbolic links", path);
            return KIVOIMG_ERROR;
        }
        if (!bLinkMayBeFollowed(p, &st)) {
            return iRefuseLink(path, p);
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(p.c_str(), target, sizeof target - 1U);
        if (n < 0) {
            vKivoErr("%s: cannot read the symbolic link %s: %s", path, p.c_str(), std::strerror(errno));
            return KIVOIMG_ERROR;
        }
        target[n] = '\0';
        p = (target[0] == '/') ? std::string(target) : sKivoDirOf(p) + "/" + target;
    }
    const bool b_exists = lstat(p.c_str(), &st) == 0;
    if (b_exists && S_ISDIR(st.st_mode)) {
        vKivoErr("%s: is a directory; name an output file", path);
        return KIVOIMG_ERROR;
    }
    t->final_path = p;
    t->kind = b_exists ? TARGET_REGULAR : TARGET_NEW;
    return KIVOIMG_OK;
}

KivoExit iResolveTarget(const KivoOutFile *f, const KivoOutPolicy *pol, Target *t)
{
    t->file = f;
    t->tmp_fd = -1;
    t->cleanup_slot = -1;
    t->b_backup_moved = false;
    struct stat st;
    if (lstat(f->path, &st) == 0 && S_ISLNK(st.st_mode) && !bLinkMayBeFollowed(f->path, &st)) {
        return iRefuseLink(f->path, f->path);
    }
    if (stat(f->path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            vKivoErr("%s: is a directory; name an output file", f->path);
            return KIVOIMG_ERROR;
        }
        if (iKivoCheckPolicyAllows(f->path, &st, pol) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device, a FIFO, a terminal or pipe behind /dev/stdout: opened
            // by its name, which the kernel follows.
            t->final_path = f->path;
            t->kind = TARGET_THROUGH;
            return KIVOIMG_OK;
        }
    }
    return iFollowLinks(f->path, t);
}

// ---- writing ----

bool bWriteZeros(int fd, std::uint64_t count)
{
    while (count > 0U) {
        const std::size_t n = (count < ZERO_CHUNK) ? static_cast<std::size_t>(count) : ZERO_CHUNK;
        if (!bWriteAll(fd, ZERO_BLOCK, n)) {
            return false;
        }
        count -= n;
    }
    return true;
}

// An unnamed temporary in the target's directory, else a named one
// registered for removal. KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iCreateTemp(Target *t, mode_t mode)
{
    const std::string dir = sKivoDirOf(t->final_path);
    t->tmp_fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (t->tmp_fd >= 0) {
        return KIVOIMG_OK;
    }
    // Kernels and file systems without unnamed files say so in these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        vKivoErr("%s: cannot create a temporary file in %s: %s", t->file->path, dir.c_str(), std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    std::string tmpl = dir + "/" + KIVO_TEMP_PREFIX + "XXXXXX";
    sigset_t old;
    vKivoHoldTempSignals(&old);
    t->tmp_fd = mkostemp(&tmpl[0], O_CLOEXEC);
    const int err = errno;
    if (t->tmp_fd >= 0) {
        t->tmp_name = tmpl;
        t->cleanup_slot = iKivoRegisterTemp(tmpl);
    }
    vKivoReleaseHeldSignals(&old);
    if (t->tmp_fd < 0) {
        vKivoErr("%s: cannot create a temporary file in %s: %s", t->file->path, dir.c_str(), std::strerror(err));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

void vDropTemp(Target *t)
{
    if (t->tmp_fd >= 0) {
        (void)close(t->tmp_fd);
        t->tmp_fd = -1;
    }
    if (!t->tmp_name.empty()) {
        (void)unlink(t->tmp_name.c_str());
        t->tmp_name.clear();
    }
    vKivoUnregisterTemp(&t->cleanup_slot);
}

KivoExit iWriteTemp(Target *t, mode_t mode)
{
    if (iCreateTemp(t, mode) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // fchmod: the umask may have taken bits from the mode.
    if (!bWritePlaceFile(t->tmp_fd, t->file) || fchmod(t->tmp_fd, mode) != 0 || fsync(t->tmp_fd) != 0) {
        vKivoErr("%s: cannot write: %s", t->file->path, std::strerror(errno));
        vDropTemp(t);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// A staged output's temporary, whole, to fd. False on a failure (errno kept).
bool bCopyTemp(int from, int to)
{
    std::vector<std::uint8_t> piece(COPY_PIECE);
    for (off_t pos = 0;;) {
        const ssize_t n = pread(from, piece.data(), piece.size(), pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!bWriteAll(to, piece.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        pos += n;
    }
}

// A device or FIFO: written through in place (from its staged temporary
// when it has one).
KivoExit iWriteThrough(const Target *t)
{
    const int fd = open(t->final_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        vKivoErr("%s: cannot open: %s; no regular output was changed", t->file->path, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    bool b_ok = (t->tmp_fd >= 0) ? bCopyTemp(t->tmp_fd, fd) : bWritePlaceFile(fd, t->file);
    int err = errno;
    if (close(fd) != 0 && b_ok) {
        b_ok = false;
        err = errno;
    }
    if (!b_ok) {
        vKivoErr("%s: cannot write: %s; no regular output was changed", t->file->path, std::strerror(err));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// The outputs written through before any rename (they keep what they
// got), for the message of a run that fails after them.
std::string sWrittenThrough(const Target *t, std::size_t count)
{
    std::string list;
    for (std::size_t i = 0U; i < count; i++) {
        if (t[i].kind == TARGET_THROUGH) {
            list += std::string(list.empty() ? "" : "; ") + t[i].file->path + " was written through already";
        }
    }
    return list;
}

// What stands when no regular output was put in place.
std::string sNothingPlaced(const Target *t, std::size_t count)
{
    const std::string through = sWrittenThrough(t, count);
    return through.empty() ? std::string("no output was changed") : "no regular output was changed; " + through;
}

// ---- the lock of the target directories ----

struct DirLock {
    OutDirLock lock;
    dev_t dev;
    ino_t ino;
};

struct DirLocks {
    std::vector<DirLock> held;
};

void vUnlockDirs(DirLocks *locks)
{
    for (std::size_t i = locks->held.size(); i-- > 0U;) {
        vUnlockOutDirV10(&locks->held[i].lock);
    }
    locks->held.clear();
}

// Every directory a rename goes to, once each, locked in device and inode
// order so that runs with overlapping directories never wait on each other
// in a ring. KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iLockDirs(const Target *t, std::size_t count, DirLocks *locks)
{
    locks->held.clear();
    for (std::size_t i = 0U; i < count; i++) {
        if (t[i].kind == TARGET_THROUGH) {
            continue;
        }
        DirLock d = {OUT_DIR_UNLOCKED, 0, 0};
        vOpenOutDirV10(t[i].final_path.c_str(), &d.lock);
        struct stat st;
        if (d.lock.fd < 0 || fstat(d.lock.fd, &st) != 0) {
            vUnlockOutDirV10(&d.lock);
            continue;  // cannot lock there: the run goes on unlocked
        }
        d.dev = st.st_dev;
        d.ino = st.st_ino;
        const bool b_known = std::any_of(locks->held.begin(), locks->held.end(),
                                         [&](const DirLock &h) { return h.dev == d.dev && h.ino == d.ino; });
        if (b_known) {
            vUnlockOutDirV10(&d.lock);
        } else {
            locks->held.push_back(d);
        }
    }
    std::sort(locks->held.begin(), locks->held.end(), [](const DirLock &a, const DirLock &b) {
        return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
    });
    for (std::size_t i = 0U; i < locks->held.size(); i++) {
        if (!bCoreOk(tCoreCode(iWaitOutDirLockV10(&locks->held[i].lock)))) {
            vKivoErr("the directory of an output is locked by another run that writes there, for %u seconds; %s",
                     static_cast<unsigned>(OUT_LOCK_WAIT_MS / 1000U), sNothingPlaced(t, count).c_str());
            vUnlockDirs(locks);
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

// ---- putting in place ----

// A second name for the previous file, so that it can be put back: a hard
// link, else the file renamed aside. False when neither can be made.
bool bKeepPrevious(Target *t)
{
    const std::string dir = sKivoDirOf(t->final_path);
    for (int i = 0; i < TEMP_NAME_TRIES; i++) {
        const std::string name = sKivoTempName(dir);
        if (link(t->final_path.c_str(), name.c_str()) == 0) {
            t->backup = name;
            return true;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (rename(t->final_path.c_str(), name.c_str()) == 0) {
            t->backup = name;
            t->b_backup_moved = true;
            return true;
        }
        return false;
    }
    return false;
}

// Give the unnamed temporary a name in its directory, for the rename.
bool bNameTemp(Target *t)
{
    if (!t->tmp_name.empty()) {
        return true;
    }
    char fd_path[64];
    std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", t->tmp_fd);
    const std::string dir = sKivoDirOf(t->final_path);
    for (int i = 0; i < TEMP_NAME_TRIES; i++) {
        const std::string name = sKivoTempName(dir);
        // The /proc form needs no privilege; the other, where /proc is missing, does.
        if (linkat(AT_FDCWD, fd_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && linkat(t->tmp_fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
            t->tmp_name = name;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Undo the renames of the first placed targets: each previous file back
// under its name, a file that did not exist before removed again. Returns
// what now stands, for the message (the count targets' written-through
// ones included).
std::string sPutBack(Target *t, std::size_t placed, std::size_t count)
{
    std::string stands;
    for (std::size_t i = 0U; i < placed; i++) {
        std::string what;
        if (t[i].kind == TARGET_THROUGH) {
            continue;
        } else if (!t[i].backup.empty()) {
            what = (rename(t[i].backup.c_str(), t[i].final_path.c_str()) == 0)
                       ? " is back as it was"
                       : " could not be put back; its previous contents are in " + t[i].backup;
        } else {
            what = (unlink(t[i].final_path.c_str()) == 0) ? " is removed again (it did not exist before)"
                                                           : " could not be removed again";
        }
        t[i].backup.clear();
        stands += std::string(stands.empty() ? "" : "; ") + t[i].file->path + what;
    }
    if (stands.empty()) {
        return sNothingPlaced(t, count);
    }
    const std::string through = sWrittenThrough(t, count);
    return through.empty() ? stands : stands + "; " + through;
}

// The previous file's second name goes again (a file renamed aside goes
// back under its name).
void vDropPrevious(Target *t)
{
    if (t->b_backup_moved) {
        (void)rename(t->backup.c_str(), t->final_path.c_str());
    } else if (!t->backup.empty()) {
        (void)unlink(t->backup.c_str());
    }
    t->backup.clear();
    t->b_backup_moved = false;
}

// Under the lock: keep the previous files, then rename every temporary into
// place; on a failure put everything back. KIVOIMG_OK or KIVOIMG_ERROR after
// a message.
KivoExit iRenameAll(Target *t, std::size_t count)
{
    for (std::size_t i = 0U; i < count; i++) {
        if (t[i].kind == TARGET_REGULAR && !bKeepPrevious(&t[i])) {
            const int err = errno;
            for (std::size_t j = 0U; j < i; j++) {
                vDropPrevious(&t[j]);
            }
            vKivoErr("%s: cannot keep the previous file while the outputs are replaced: %s; %s", t[i].file->path,
                     std::strerror(err), sNothingPlaced(t, count).c_str());
            return KIVOIMG_ERROR;
        }
    }
    std::size_t placed = 0U;
    for (; placed < count; placed++) {
        Target *cur = &t[placed];
        if (cur->kind == TARGET_THROUGH) {
            continue;
        }
        if (!bNameTemp(cur) || rename(cur->tmp_name.c_str(), cur->final_path.c_str()) != 0) {
            const int err = errno;
            vDropPrevious(cur);
            for (std::size_t j = placed + 1U; j < count; j++) {
                vDropPrevious(&t[j]);
            }
            const std::string stands = sPutBack(t, placed, count);
            vKivoErr("%s: cannot move the written file into place: %s; %s", cur->file->path, std::strerror(err),
                     stands.c_str());
            return KIVOIMG_ERROR;
        }
        cur->tmp_name.clear();
    }
    for (std::size_t i = 0U; i < count; i++) {
        if (!t[i].backup.empty()) {
            (void)unlink(t[i].backup.c_str());
            t[i].backup.clear();
        }
    }
    return KIVOIMG_OK;
}

mode_t tCurrentUmask()
{
    const mode_t m = umask(0);
    umask(m);
    return m;
}

// The mode of one output: its own (less the umask), else the run's.
mode_t tModeOf(const KivoOutFile *f, mode_t mode)
{
    return (f->own_mode != 0U) ? (static_cast<mode_t>(f->own_mode) & ~tCurrentUmask()) : mode;
}

// Fill an open output with its bytes, give it its mode and close it.
// False with the reason in *err.
bool bFillOutput(int fd, const KivoOutFile *f, mode_t mode, int *err)
{
    bool b_ok = fchmod(fd, mode) == 0 && bWritePlaceFile(fd, f) && fsync(fd) == 0;
    *err = errno;
    if (close(fd) != 0 && b_ok) {
        b_ok = false;
        *err = errno;
    }
    return b_ok;
}

// Write one file under its final name, which must not exist yet.
// KIVOIMG_OK or KIVOIMG_ERROR after a message (nothing left).
KivoExit iWriteNew(const KivoOutFile *f, mode_t mode)
{
    const int fd = open(f->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) {
            vKivoErr("%s: already exists; give --force to replace it", f->path);
        } else {
            vKivoErr("%s: cannot create: %s", f->path, std::strerror(errno));
        }
        return KIVOIMG_ERROR;
    }
    // The umask may have taken bits from the mode; fchmod gives them back.
    int err = 0;
    if (!bFillOutput(fd, f, mode, &err)) {
        vKivoErr("%s: cannot write: %s", f->path, std::strerror(err));
        unlink(f->path);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// A later file failed: the outputs already in place go again, so that a
// failed run leaves none of its outputs (not an OUT without its SIG).
void vUnplace(const KivoOutFile *files, std::size_t placed)
{
    for (std::size_t i = 0U; i < placed; i++) {
        unlink(files[i].path);
    }
}

KivoExit iWriteAllNew(const KivoOutFile *files, std::size_t count, KivoOutKind kind, mode_t mode)
{
    for (std::size_t i = 0U; i < count; i++) {
        struct stat st;
        if (stat(files[i].path, &st) == 0 &&
            iKivoCheckPolicyAllows(files[i].path, &st, pKivoFilePolicy(&files[i], kind)) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    for (std::size_t i = 0U; i < count; i++) {
        if (iWriteNew(&files[i], tModeOf(&files[i], mode)) != KIVOIMG_OK) {
            vUnplace(files, i);
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

}  // namespace

bool bWritePlaceFile(int fd, const KivoOutFile *f)
{
    return bWriteAll(fd, f->part1, f->len1) && bWriteZeros(fd, f->zeros) &&
           (f->len2 == 0U || bWriteAll(fd, f->part2, f->len2));
}

namespace {

// The rule once more over the outputs of one write, whatever the caller checked.
KivoExit iCheckOwnOutputs(const KivoOutFile *files, std::size_t count)
{
    std::vector<const char *> names(count);
    for (std::size_t i = 0U; i < count; i++) {
        names[i] = files[i].path;
    }
    return iKivoCheckOutputs(names.data(), count, nullptr, 0U);
}

}  // namespace

namespace {

// The regular targets' temporaries are written: the through ones are
// written, then all are put in place under the lock; every temporary is
// dropped, whatever the outcome.
KivoExit iPutInPlace(Target *t, std::size_t count)
{
    KivoExit i_ret = KIVOIMG_OK;
    for (std::size_t i = 0U; i < count && i_ret == KIVOIMG_OK; i++) {
        if (t[i].kind == TARGET_THROUGH) {
            i_ret = iWriteThrough(&t[i]);
        }
    }
    DirLocks locks = {};
    if (i_ret == KIVOIMG_OK) {
        i_ret = iLockDirs(t, count, &locks);
    }
    if (i_ret == KIVOIMG_OK) {
        // Between the first rename and the last, a signal would leave a
        // pair from two runs: it waits until all are in place.
        sigset_t old;
        vKivoHoldTempSignals(&old);
        i_ret = iRenameAll(t, count);
        for (std::size_t i = 0U; i < count; i++) {
            vDropTemp(&t[i]);
        }
        vUnlockDirs(&locks);
        vKivoReleaseHeldSignals(&old);
    }
    for (std::size_t i = 0U; i < count; i++) {
        vDropTemp(&t[i]);
    }
    return i_ret;
}

}  // namespace

KivoExit iPlaceOutputs(const KivoOutFile *files, std::size_t count, KivoOutKind kind, mode_t mode)
{
    vInstallPlaceSignalCleanup();
    if (iCheckOwnOutputs(files, count) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::vector<Target> t(count);
    for (std::size_t i = 0U; i < count; i++) {
        if (iResolveTarget(&files[i], pKivoFilePolicy(&files[i], kind), &t[i]) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    KivoExit i_ret = KIVOIMG_OK;
    for (std::size_t i = 0U; i < count && i_ret == KIVOIMG_OK; i++) {
        if (t[i].kind != TARGET_THROUGH) {
            i_ret = iWriteTemp(&t[i], tModeOf(&files[i], mode));
        }
    }
    if (i_ret != KIVOIMG_OK) {
        for (std::size_t i = 0U; i < count; i++) {
            vDropTemp(&t[i]);
        }
        return i_ret;
    }
    return iPutInPlace(t.data(), count);
}

// ---- outputs staged piece by piece ----

struct KivoStagedOut {
    std::string path;
    KivoOutFile file;   // its name alone: the bytes are in the temporary
    Target t;
    mode_t mode;
};

namespace {

// A temporary in TMPDIR for an output that is written through when placed.
KivoExit iCreateThroughTemp(Target *t)
{
    return iKivoScratchFile(t->file->path, &t->tmp_fd);
}

}  // namespace

KivoExit iKivoScratchFile(const char *what, int *fd)
{
    const char *env = std::getenv("TMPDIR");
    const std::string dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
    *fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (*fd >= 0) {
        return KIVOIMG_OK;
    }
    // Without unnamed files: a named one, its name removed at once.
    std::string tmpl = dir + "/" + KIVO_TEMP_PREFIX + "XXXXXX";
    *fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (*fd < 0) {
        vKivoErr("%s: cannot create a temporary file in %s: %s", what, dir.c_str(), std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    (void)unlink(tmpl.c_str());
    return KIVOIMG_OK;
}

bool bKivoCopyFile(int from, int to)
{
    return bCopyTemp(from, to);
}

KivoExit iKivoStageOutput(const char *path, KivoOutKind kind, KivoStagedOut **out, int *fd)
{
    static std::once_flag s_cleanup_once;
    std::call_once(s_cleanup_once, vInstallPlaceSignalCleanup);
    *out = nullptr;
    *fd = -1;
    auto *s = new (std::nothrow) KivoStagedOut;
    if (s == nullptr) {
        vKivoErr("%s: no memory for an output", path);
        return KIVOIMG_ERROR;
    }
    s->path = path;
    s->file = {s->path.c_str(), nullptr, 0U, 0U, nullptr, 0U};
    const mode_t run_mode = pKivoOutPolicy(kind)->b_secret_mode ? static_cast<mode_t>(0600) : (0666 & ~tCurrentUmask());
    s->mode = tModeOf(&s->file, run_mode);
    KivoExit i_ret = iResolveTarget(&s->file, pKivoFilePolicy(&s->file, kind), &s->t);
    if (i_ret == KIVOIMG_OK) {
        i_ret = (s->t.kind == TARGET_THROUGH) ? iCreateThroughTemp(&s->t) : iCreateTemp(&s->t, s->mode);
    }
    // The mode now (the umask may have taken bits from it), so that the
    // sync after the writes has no change of the inode left to commit.
    if (i_ret == KIVOIMG_OK && s->t.kind != TARGET_THROUGH && fchmod(s->t.tmp_fd, s->mode) != 0) {
        vKivoErr("%s: cannot write: %s", path, std::strerror(errno));
        vDropTemp(&s->t);
        i_ret = KIVOIMG_ERROR;
    }
    if (i_ret != KIVOIMG_OK) {
        delete s;
        return KIVOIMG_ERROR;
    }
    *out = s;
    *fd = s->t.tmp_fd;
    return KIVOIMG_OK;
}

void vKivoStartWriteback(const KivoStagedOut *s)
{
    if (s->t.kind != TARGET_THROUGH) {
        // Only a start: where the file system cannot, the sync does it all.
        (void)sync_file_range(s->t.tmp_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

KivoExit iKivoSealStaged(KivoStagedOut *s)
{
    // A written-through output is synced as it is written: never here.
    if (s->t.kind == TARGET_THROUGH) {
        return KIVOIMG_OK;
    }
    if (fsync(s->t.tmp_fd) != 0) {
        vKivoErr("%s: cannot write: %s", s->path.c_str(), std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

void vKivoSyncFileSystems(KivoStagedOut *const *staged, std::size_t count)
{
    std::vector<dev_t> done;
    for (std::size_t i = 0U; i < count; i++) {
        struct stat st;
        const Target &t = staged[i]->t;
        if (t.kind == TARGET_THROUGH || fstat(t.tmp_fd, &st) != 0 ||
            std::find(done.begin(), done.end(), st.st_dev) != done.end()) {
            continue;
        }
        done.push_back(st.st_dev);
        // A failure here is found again by each file's own sync.
        (void)syncfs(t.tmp_fd);
    }
}

KivoExit iKivoPlaceStaged(KivoStagedOut *const *staged, std::size_t count)
{
    std::vector<KivoOutFile> files;
    std::vector<Target> t;
    for (std::size_t i = 0U; i < count; i++) {
        files.push_back(staged[i]->file);
        t.push_back(staged[i]->t);
        // The temporary now belongs to t[i].
        staged[i]->t.tmp_fd = -1;
        staged[i]->t.tmp_name.clear();
        staged[i]->t.cleanup_slot = -1;
    }
    if (iCheckOwnOutputs(files.data(), count) != KIVOIMG_OK) {
        for (Target &x : t) {
            vDropTemp(&x);
        }
        return KIVOIMG_ERROR;
    }
    return iPutInPlace(t.data(), count);
}

void vKivoDropStaged(KivoStagedOut *s)
{
    if (s != nullptr) {
        vDropTemp(&s->t);
        delete s;
    }
}

KivoExit iWriteOutputs(const KivoOutFile *files, std::size_t count, const KivoOutMode *how)
{
    if (how->b_no_replace && iCheckOwnOutputs(files, count) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const mode_t mode = pKivoOutPolicy(how->kind)->b_secret_mode ? static_cast<mode_t>(0600) : (0666 & ~tCurrentUmask());
    return how->b_no_replace ? iWriteAllNew(files, count, how->kind, mode) : iPlaceOutputs(files, count, how->kind, mode);
}
