// Process hardening against core dumps, and the output directory's lock.

#include "prot/KivoImgGuard.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

// The wait polls with growing pauses: short at first, so that a run behind a
// short write follows quickly, then at most OUT_LOCK_MAX_PAUSE_MS.
constexpr std::uint32_t OUT_LOCK_FIRST_PAUSE_MS = 1U;
constexpr std::uint32_t OUT_LOCK_MAX_PAUSE_MS = 16U;
constexpr std::uint32_t MS_PER_SECOND = 1000U;
// Symbolic links followed from one output name, as the kernel allows.
constexpr int OUT_LINK_HOPS_MAX = 40;

void vPause(std::uint32_t ms)
{
    struct timespec ts = {};
    ts.tv_sec = static_cast<time_t>(ms / MS_PER_SECOND);
    ts.tv_nsec = static_cast<long>(ms % MS_PER_SECOND) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- the lock file ----

// Locks held at once by one run (one per output directory); a lock beyond
// them still excludes other runs, but its name outlives a signal that ends
// the run (the next run takes it over).
constexpr int HELD_LOCKS_MAX = 64;
// Passing names tried where unnamed files cannot be made.
constexpr int LOCK_TEMP_TRIES = 100;
// Signals that end a run by default and can be caught; SIGPIPE: an output
// written through to a reader that has gone.
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
constexpr int N_ENDING = static_cast<int>(sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]);

// What an ending signal removes: the directories whose lock name this run
// holds, and the one named temporary the signing tool writes at a time.
// Changed only while the ending signals are held back; read by the handler.
volatile sig_atomic_t g_held_dir[HELD_LOCKS_MAX];
int g_held_count = 0;
bool g_held_dirs_ready = false;
char g_named_tmp[PATH_MAX];
volatile sig_atomic_t g_named_tmp_set = 0;
struct sigaction g_prev_action[N_ENDING];
bool g_caught[N_ENDING];
bool g_catching = false;

enum LockStep { LOCK_HELD, LOCK_BUSY, LOCK_NONE };

void vHoldEnding(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : ENDING_SIGNALS) {
        sigaddset(&set, sig);
    }
    (void)sigprocmask(SIG_BLOCK, &set, old);
}

void vReleaseEnding(const sigset_t *old)
{
    (void)sigprocmask(SIG_SETMASK, old, nullptr);
}

void vRestoreEndingActions()
{
    for (int i = 0; i < N_ENDING; i++) {
        if (g_caught[i]) {
            (void)sigaction(ENDING_SIGNALS[i], &g_prev_action[i], nullptr);
            g_caught[i] = false;
        }
    }
    g_catching = false;
}

// Only async-signal-safe calls: the names go, then the signal goes on to
// the action it had before (which ends the run, as kivoimg's do).
void vOnEndingSignal(int sig)
{
    for (int i = 0; i < HELD_LOCKS_MAX; i++) {
        if (g_held_dir[i] >= 0) {
            (void)unlinkat(g_held_dir[i], OUT_LOCK_NAME, 0);
            g_held_dir[i] = -1;
        }
    }
    if (g_named_tmp_set != 0) {
        (void)unlink(g_named_tmp);
        g_named_tmp_set = 0;
    }
    vRestoreEndingActions();
    (void)raise(sig);
}

void vCatchEndingSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = vOnEndingSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < N_ENDING; i++) {
        // A signal the caller's parent ignores stays ignored.
        g_caught[i] = sigaction(ENDING_SIGNALS[i], nullptr, &g_prev_action[i]) == 0 &&
                      g_prev_action[i].sa_handler != SIG_IGN && sigaction(ENDING_SIGNALS[i], &sa, nullptr) == 0;
    }
    g_catching = true;
}

// One handler for every name a signal must remove, caught while there is
// one and given back when there is none: two handlers installed in turn
// would each give back the other's predecessor and lose a name.
// With the ending signals held back.
void vCatchWhileNeeded()
{
    const bool b_needed = g_held_count > 0 || g_named_tmp_set != 0;
    if (b_needed && !g_catching) {
        vCatchEndingSignals();
    } else if (!b_needed && g_catching) {
        vRestoreEndingActions();
    }
}

// With the ending signals held back.
void vReadyHeldDirs()
{
    if (!g_held_dirs_ready) {
        for (int i = 0; i < HELD_LOCKS_MAX; i++) {
            g_held_dir[i] = -1;
        }
        g_held_dirs_ready = true;
    }
}

// With the ending signals held back.
void vNoteHeld(int dir_fd)
{
    vReadyHeldDirs();
    g_held_count++;
    for (int i = 0; i < HELD_LOCKS_MAX; i++) {
        if (g_held_dir[i] < 0) {
            g_held_dir[i] = dir_fd;
            break;
        }
    }
    vCatchWhileNeeded();
}

// With the ending signals held back.
void vNoteReleased(int dir_fd)
{
    for (int i = 0; i < HELD_LOCKS_MAX; i++) {
        if (g_held_dir[i] == dir_fd) {
            g_held_dir[i] = -1;
            break;
        }
    }
    g_held_count--;
    vCatchWhileNeeded();
}

// An exclusive lock that needs the file open for writing, held by the open
// file (not the process), so that two locks of one process exclude each
// other too. False also where the file system cannot lock.
bool bWriteLock(int fd)
{
#if defined(F_OFD_SETLK)
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
#else
    (void)fd;
    errno = ENOLCK;
    return false;
#endif
}

bool bSameFile(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// A new file of this run in the directory, write-locked: unnamed, else under
// a passing name left in temp (temp[0] is '\0' for an unnamed one). -1 where
// none can be made or locked there.
int iMakeLockedFile(int dir_fd, char *temp, std::size_t temp_sz)
{
    temp[0] = '\0';
    int fd = -1;
#if defined(O_TMPFILE)
    fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    static unsigned s_serial = 0U;
    for (int i = 0; fd < 0 && i < LOCK_TEMP_TRIES; i++) {
        (void)std::snprintf(temp, temp_sz, "%s.%ld.%u", OUT_LOCK_NAME, static_cast<long>(getpid()), s_serial++);
        fd = openat(dir_fd, temp, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        temp[0] = '\0';
        return -1;
    }
    if (!bWriteLock(fd)) {
        (void)close(fd);
        if (temp[0] != '\0') {
            (void)unlinkat(dir_fd, temp, 0);
        }
        return -1;
    }
    return fd;
}

// Give the locked file the lock's name; 0 or the errno of the link (EEXIST:
// another run's lock stands there).
int iNameLockFile(int dir_fd, int fd, const char *temp)
{
    int rc = 0;
    if (temp[0] != '\0') {
        rc = linkat(dir_fd, temp, dir_fd, OUT_LOCK_NAME, 0) == 0 ? 0 : errno;
        (void)unlinkat(dir_fd, temp, 0);
        return rc;
    }
    char self[64];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, dir_fd, OUT_LOCK_NAME, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    rc = errno;
    if (rc == ENOENT) {
        // No /proc: the empty path names the file itself (where allowed).
        rc = linkat(fd, "", dir_fd, OUT_LOCK_NAME, AT_EMPTY_PATH) == 0 ? 0 : errno;
    }
    return rc;
}

// The file under the lock's name, write-locked, when the run that made it
// has ended (its lock went with it) and the name still stands for it; else
// -1 with *step LOCK_BUSY: it is held, it is another user's (whose file this
// run may not open), or it went meanwhile (the next try links this run's
// own). A lock file is always an empty regular file: anything else there (a
// link, an output written under that name) is no run's lock and is left
// alone, *step LOCK_NONE.
int iTakeOverStale(int dir_fd, LockStep *step)
{
    *step = LOCK_BUSY;
    struct stat named;
    if (fstatat(dir_fd, OUT_LOCK_NAME, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    if (!S_ISREG(named.st_mode)) {
        *step = LOCK_NONE;
        return -1;
    }
    const int fd = openat(dir_fd, OUT_LOCK_NAME, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (!bWriteLock(fd) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fstatat(dir_fd, OUT_LOCK_NAME, &named, AT_SYMLINK_NOFOLLOW) != 0 || !bSameFile(&st, &named)) {
        (void)close(fd);
        return -1;
    }
    if (st.st_size != 0) {
        (void)close(fd);
        *step = LOCK_NONE;
        return -1;
    }
    return fd;
}

// One try at the lock, with the ending signals held back so that a name
// linked is always one the handler knows.
LockStep tTryLock(OutDirLock *lock)
{
    sigset_t old;
    vHoldEnding(&old);
    char temp[96];
    int fd = iMakeLockedFile(lock->fd, temp, sizeof temp);
    LockStep step = LOCK_NONE;
    if (fd >= 0) {
        const int rc = iNameLockFile(lock->fd, fd, temp);
        if (rc != 0) {
            (void)close(fd);
            fd = (rc == EEXIST) ? iTakeOverStale(lock->fd, &step) : -1;
        }
        if (fd >= 0) {
            step = LOCK_HELD;
            lock->lock_fd = fd;
            vNoteHeld(lock->fd);
        }
    }
    vReleaseEnding(&old);
    return step;
}

}  // namespace

bool bDirPart(const char *path, char *dir, std::size_t dir_sz)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return std::snprintf(dir, dir_sz, ".") < static_cast<int>(dir_sz);
    }
    const std::size_t len = (slash == path) ? 1U : static_cast<std::size_t>(slash - path);
    if (len >= dir_sz) {
        return false;
    }
    std::memcpy(dir, path, len);
    dir[len] = '\0';
    return true;
}

std::int32_t iNoCoreDumpsV10()
{
    std::int32_t i4_ret = 0;
#if defined(__linux__)
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::printf("Error: fail to make the process non-dumpable (%s)\n", std::strerror(errno));
        i4_ret = -1;
    }
#endif
    const struct rlimit no_core = {0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
        std::printf("Error: fail to set the core file size limit to 0 (%s)\n", std::strerror(errno));
        i4_ret = -1;
    }
    return i4_ret;
}

bool bTakeLinkTarget(char *path, std::size_t path_sz, const char *target)
{
    if (target[0] == '/') {
        return std::snprintf(path, path_sz, "%s", target) < static_cast<int>(path_sz);
    }
    char link_dir[PATH_MAX];
    return bDirPart(path, link_dir, sizeof link_dir) &&
           std::snprintf(path, path_sz, "%s/%s", link_dir, target) < static_cast<int>(path_sz);
}

bool bOutDirOf(const char *out_file, char *dir, std::size_t dir_sz)
{
    // Link by link, as the open follows them: a link to a file not made yet
    // locks the directory the file will be made in, as kivoimg does.
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s", out_file) >= static_cast<int>(sizeof path)) {
        return false;
    }
    struct stat st;
    for (int hops = 0; hops < OUT_LINK_HOPS_MAX && lstat(path, &st) == 0 && S_ISLNK(st.st_mode); hops++) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path, target, sizeof target - 1U);
        if (n < 0) {
            break;
        }
        target[n] = '\0';
        if (!bTakeLinkTarget(path, sizeof path, target)) {
            return false;
        }
    }
    return bDirPart(path, dir, dir_sz);
}

void vOpenOutDirV10(const char *out_file, OutDirLock *lock)
{
    *lock = OUT_DIR_UNLOCKED;
    char dir[PATH_MAX];
    if (out_file != nullptr && bOutDirOf(out_file, dir, sizeof dir)) {
        lock->fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
}

std::int32_t iWaitOutDirLockV10(OutDirLock *lock)
{
    if (lock->fd < 0) {
        return 0;
    }
    std::uint32_t waited_ms = 0U;
    std::uint32_t pause_ms = OUT_LOCK_FIRST_PAUSE_MS;
    for (;;) {
        const LockStep step = tTryLock(lock);
        if (step == LOCK_HELD) {
            return 0;
        }
        if (step == LOCK_NONE) {
            // No file can be made or locked there: go on unlocked.
            vUnlockOutDirV10(lock);
            return 0;
        }
        if (waited_ms >= OUT_LOCK_WAIT_MS) {
            vUnlockOutDirV10(lock);
            return -1;
        }
        vPause(pause_ms);
        waited_ms += pause_ms;
        pause_ms = (pause_ms * 2U > OUT_LOCK_MAX_PAUSE_MS) ? OUT_LOCK_MAX_PAUSE_MS : pause_ms * 2U;
    }
}

std::int32_t iLockOpenedDirV10(OutDirLock *lock, const char *out_file)
{
    if (iWaitOutDirLockV10(lock) == 0) {
        return 0;
    }
    char dir[PATH_MAX];
    std::printf("Error: fail to lock the directory (%s) of the output file (%s): another run has held the lock for "
                "%u seconds\n",
                bOutDirOf(out_file, dir, sizeof dir) ? dir : "?", out_file,
                static_cast<unsigned>(OUT_LOCK_WAIT_MS / MS_PER_SECOND));
    return -1;
}

std::int32_t iLockOutDirV10(const char *out_file, OutDirLock *lock)
{
    vOpenOutDirV10(out_file, lock);
    return iLockOpenedDirV10(lock, out_file);
}

void vUnlockOutDirV10(OutDirLock *lock)
{
    if (lock->lock_fd >= 0) {
        sigset_t old;
        vHoldEnding(&old);
        // The name goes while the lock is still held: a waiter that opened
        // it then finds it gone and links its own. A file no longer empty
        // is an output this run wrote under the lock's name, and stays.
        struct stat mine;
        struct stat named;
        if (fstat(lock->lock_fd, &mine) == 0 && mine.st_size == 0 &&
            fstatat(lock->fd, OUT_LOCK_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && bSameFile(&mine, &named)) {
            (void)unlinkat(lock->fd, OUT_LOCK_NAME, 0);
        }
        vNoteReleased(lock->fd);
        (void)close(lock->lock_fd);
        lock->lock_fd = -1;
        vReleaseEnding(&old);
    }
    if (lock->fd >= 0) {
        (void)close(lock->fd);
        lock->fd = -1;
    }
}

void vNoteNamedTmpV10(const char *path)
{
    sigset_t old;
    vHoldEnding(&old);
    vReadyHeldDirs();
    if (path != nullptr && std::snprintf(g_named_tmp, sizeof g_named_tmp, "%s", path) < static_cast<int>(sizeof g_named_tmp)) {
        g_named_tmp_set = 1;
    } else {
        g_named_tmp_set = 0;
    }
    vCatchWhileNeeded();
    vReleaseEnding(&old);
}
