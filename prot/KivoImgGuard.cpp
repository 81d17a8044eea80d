// Process hardening against core dumps, and the output directory's lock.

#include "prot/KivoImgGuard.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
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

// The parent directory part of a path: "." for a bare name.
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

// May flock's failure mean that another run holds the lock?
bool bLockBusy(int err)
{
    return err == EWOULDBLOCK || err == EAGAIN;
}

}  // namespace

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
        char link_dir[PATH_MAX];
        if (target[0] == '/') {
            std::memcpy(path, target, static_cast<std::size_t>(n) + 1U);
        } else if (!bDirPart(path, link_dir, sizeof link_dir) ||
                   std::snprintf(path, sizeof path, "%s/%s", link_dir, target) >= static_cast<int>(sizeof path)) {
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
        if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (!bLockBusy(err)) {
            // The file system cannot lock: go on unlocked.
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
    if (lock->fd >= 0) {
        // Closing the last descriptor of the open directory releases the lock.
        (void)close(lock->fd);
        lock->fd = -1;
    }
}
