// Outputs through a temporary: made beside the file they replace, put in
// place by one rename, or copied into an output that is not a regular file.

#include "prot/KivoImgOutFile.h"
#include "prot/KivoImgGuard.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Symbolic links followed from one output name, as the kernel allows.
constexpr int OUT_LINK_HOPS_MAX = 40;
// Names tried for the temporary's link before the rename.
constexpr int TEMP_NAME_TRIES = 100;
// Bytes copied at a time into an output that is not a regular file.
constexpr std::size_t THROUGH_CHUNK = 64U * 1024U;
constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask, as a file opened with truncation
constexpr mode_t MODE_BITS = 07777;

void vHoldSignals(sigset_t *old)
{
    sigset_t all;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, old);
}

void vReleaseSignals(const sigset_t *old) { (void)sigprocmask(SIG_SETMASK, old, nullptr); }

// Record (or, with null, forget) the name a signal must remove; the guard's
// one handler removes it beside the lock names.
void vSetNamedTmp(const char *name) { vNoteNamedTmpV10(name); }

// A link the kernel would not follow on open (protected symlinks): one in a
// sticky, world-writable directory owned neither by the user nor by the
// directory's owner. Such an output is left to the in-place write, where the
// kernel refuses it as before.
bool bLinkRefused(const char *link, const struct stat *st_link)
{
    char dir[PATH_MAX];
    struct stat st_dir;
    if (!bDirPart(link, dir, sizeof dir) || stat(dir, &st_dir) != 0) {
        return true;
    }
    const bool b_sticky_open = (st_dir.st_mode & S_ISVTX) != 0 && (st_dir.st_mode & S_IWOTH) != 0;
    return b_sticky_open && st_link->st_uid != geteuid() && st_link->st_uid != st_dir.st_uid;
}

// A file a rename could not replace: one in a sticky directory owned neither
// by the user nor by the directory's owner. The kernel refuses to rename
// over it or to remove it even where it may be written; it is left to the
// in-place write, which succeeds as before.
bool bRenameRefused(const char *path, const struct stat *st_file)
{
    char dir[PATH_MAX];
    struct stat st_dir;
    if (!bDirPart(path, dir, sizeof dir) || stat(dir, &st_dir) != 0) {
        return true;
    }
    const uid_t me = geteuid();
    return (st_dir.st_mode & S_ISVTX) != 0 && st_file->st_uid != me && st_dir.st_uid != me;
}

// Follow out_file's links by name, link by link (also to a file not made
// yet), to the file a rename must replace, as kivoimg does.
bool bFollowOutLinks(const char *out_file, char *path, std::size_t path_sz)
{
    if (std::snprintf(path, path_sz, "%s", out_file) >= static_cast<int>(path_sz)) {
        return false;
    }
    struct stat st;
    for (int hops = 0; lstat(path, &st) == 0 && S_ISLNK(st.st_mode); hops++) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path, target, sizeof target - 1U);
        if (hops >= OUT_LINK_HOPS_MAX || bLinkRefused(path, &st) || n < 0) {
            return false;
        }
        target[n] = '\0';
        if (!bTakeLinkTarget(path, path_sz, target)) {
            return false;
        }
    }
    return true;
}

// The unnamed temporary gets its name for the rename through /proc (the
// other way, AT_EMPTY_PATH, needs a privilege): where /proc is missing, a
// named temporary is made from the start, as the image cannot be streamed
// a second time.
constexpr std::size_t FD_PATH_SZ = 64U;

void vFdPath(int fd, char *fd_path)
{
    std::snprintf(fd_path, FD_PATH_SZ, "/proc/self/fd/%d", fd);
}

bool bFdPathUsable(int fd)
{
    char fd_path[FD_PATH_SZ];
    vFdPath(fd, fd_path);
    return access(fd_path, F_OK) == 0;
}

// An unnamed temporary in dir, else a named one there (registered for
// removal); the descriptor or -1.
int iMakeTmpIn(const char *dir, ImgTmpOut *t)
{
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, NEW_FILE_MODE);
    if (fd >= 0 && !bFdPathUsable(fd)) {
        (void)close(fd);
        fd = -1;
        errno = EOPNOTSUPP;
    }
    // Kernels and file systems without unnamed files say so in these ways.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    char tmpl[PATH_MAX];
    if (std::snprintf(tmpl, sizeof tmpl, "%s/.kivo-sign-XXXXXX", dir) >= static_cast<int>(sizeof tmpl)) {
        return -1;
    }
    sigset_t old;
    vHoldSignals(&old);
    fd = mkostemp(tmpl, O_CLOEXEC);
    if (fd >= 0) {
        std::memcpy(t->tmp_name, tmpl, std::strlen(tmpl) + 1U);
        vSetNamedTmp(tmpl);
        // mkostemp makes it 0600; a new output gets the usual mode.
        const mode_t mask = umask(0);
        (void)umask(mask);
        (void)fchmod(fd, NEW_FILE_MODE & ~mask);
    }
    vReleaseSignals(&old);
    return fd;
}

void vRemoveNamedTmp(ImgTmpOut *t)
{
    if (t->tmp_name[0] != '\0') {
        (void)unlink(t->tmp_name);
        t->tmp_name[0] = '\0';
        vSetNamedTmp(nullptr);
    }
}

// The name the unnamed temporary gets in dir for the rename, at try i;
// false when it does not fit.
bool bTmpLinkName(const char *dir, int i, char *name, std::size_t name_sz)
{
    return std::snprintf(name, name_sz, "%s/.kivo-sign-%ld-%d", dir, static_cast<long>(getpid()), i) <
           static_cast<int>(name_sz);
}

// Give the unnamed temporary a name beside final_path, for the rename.
bool bNameTmp(ImgTmpOut *t)
{
    char dir[PATH_MAX];
    if (!bDirPart(t->final_path, dir, sizeof dir)) {
        return false;
    }
    char fd_path[FD_PATH_SZ];
    vFdPath(t->fd, fd_path);
    for (int i = 0; i < TEMP_NAME_TRIES; i++) {
        char name[PATH_MAX];
        if (!bTmpLinkName(dir, i, name, sizeof name)) {
            return false;
        }
        sigset_t old;
        vHoldSignals(&old);
        // The /proc form needs no privilege; the other, where /proc is missing, does.
        const bool b_linked = linkat(AT_FDCWD, fd_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0 ||
                              (errno == ENOENT && linkat(t->fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0);
        const int err = errno;
        if (b_linked) {
            std::memcpy(t->tmp_name, name, std::strlen(name) + 1U);
            vSetNamedTmp(name);
        }
        vReleaseSignals(&old);
        if (b_linked) {
            return true;
        }
        if (err != EEXIST) {
            errno = err;
            return false;
        }
    }
    return false;
}

// The temporary's content copied by name into an output that is not a
// regular file (opened with truncation, as always).
std::int32_t iCopyThrough(const ImgTmpOut *t, const char *out_file)
{
    std::FILE *fp = std::fopen(out_file, "wb");
    if (fp == nullptr) {
        return IMG_PLACE_OPEN_FAILED;
    }
    static std::uint8_t chunk[THROUGH_CHUNK];
    std::int32_t i4_ret = IMG_PLACE_OK;
    for (off_t off = 0;;) {
        const ssize_t n = pread(t->fd, chunk, sizeof chunk, off);
        if (n < 0 || (n > 0 && std::fwrite(chunk, 1U, static_cast<std::size_t>(n), fp) != static_cast<std::size_t>(n))) {
            i4_ret = IMG_PLACE_WRITE_FAILED;
            break;
        }
        if (n == 0) {
            break;
        }
        off += n;
    }
    if (std::fclose(fp) != 0 && i4_ret == IMG_PLACE_OK) {
        i4_ret = IMG_PLACE_CLOSE_FAILED;
    }
    return i4_ret;
}

// The named temporary into final_path's place. Over an existing file the
// two are exchanged and the old one, now under the temporary's name, goes:
// a plain rename over a file makes ext4 start writing the new file's data
// out within the rename (its guard for programs that do not sync), which
// doubles what the replacement costs; the tool does not promise its outputs
// against power loss (a fresh output never had that guard either). For a
// new output, where the exchange is not offered, or where the old file has
// gone meanwhile, a plain rename.
bool bSwapIntoPlace(ImgTmpOut *t)
{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (t->b_keep_mode) {
        if (renameat2(AT_FDCWD, t->tmp_name, AT_FDCWD, t->final_path, RENAME_EXCHANGE) == 0) {
            vRemoveNamedTmp(t);
            return true;
        }
        if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return false;
        }
    }
#endif
    return rename(t->tmp_name, t->final_path) == 0;
}

// Link (if unnamed) and put the temporary in final_path's place.
std::int32_t iRenameInPlace(ImgTmpOut *t, const char *out_file)
{
    if (t->b_keep_mode) {
        (void)fchmod(t->fd, t->mode & MODE_BITS);
    }
    if ((t->tmp_name[0] == '\0' && !bNameTmp(t)) || !bSwapIntoPlace(t)) {
        std::printf("Error: fail to put the file (%s) in place (%s)\n", out_file, std::strerror(errno));
        vRemoveNamedTmp(t);
        return IMG_PLACE_RENAME_FAILED;
    }
    t->tmp_name[0] = '\0';
    vSetNamedTmp(nullptr);
    return IMG_PLACE_OK;
}

void vCloseTmp(ImgTmpOut *t)
{
    if (t->fp != nullptr) {
        (void)std::fclose(t->fp);
    } else if (t->fd >= 0) {
        (void)close(t->fd);
    }
    t->fp = nullptr;
    t->fd = -1;
}

}  // namespace

std::int32_t iOpenImgTmpOutV10(const char *out_file, ImgTmpOut *t)
{
    std::memset(t, 0, sizeof *t);
    t->fd = -1;
    // An empty name is no file: the in-place open refuses it as before.
    if (out_file == nullptr || out_file[0] == '\0') {
        return -1;
    }
    struct stat st;
    t->b_through = stat(out_file, &st) == 0 && !S_ISREG(st.st_mode);
    char dir[PATH_MAX];
    if (t->b_through) {
        // The kernel follows the name of a device or FIFO when it is opened.
        const char *tmpdir = std::getenv("TMPDIR");
        if (std::snprintf(dir, sizeof dir, "%s", (tmpdir != nullptr && tmpdir[0] != '\0') ? tmpdir : "/tmp") >=
            static_cast<int>(sizeof dir)) {
            return -1;
        }
    } else if (!bFollowOutLinks(out_file, t->final_path, sizeof t->final_path) ||
               !bDirPart(t->final_path, dir, sizeof dir)) {
        return -1;
    } else if (char longest[PATH_MAX]; !bTmpLinkName(dir, TEMP_NAME_TRIES - 1, longest, sizeof longest)) {
        // An output whose directory leaves no room for the temporary's name
        // is written in place, as its own name still fits.
        return -1;
    } else if (stat(t->final_path, &st) == 0) {
        // A directory, or a file the user may not write, is refused by the
        // in-place open as it always was (a rename would replace the file);
        // a file no rename may replace is written in place.
        if (S_ISDIR(st.st_mode) || faccessat(AT_FDCWD, t->final_path, W_OK, AT_EACCESS) != 0 ||
            bRenameRefused(t->final_path, &st)) {
            return -1;
        }
        t->b_keep_mode = true;
        t->mode = st.st_mode;
    }
    t->fd = iMakeTmpIn(dir, t);
    if (t->fd < 0) {
        return -1;
    }
    // Unbuffered: the writers hand over whole pieces, each one write(2).
    t->fp = fdopen(t->fd, "w+b");
    if (t->fp == nullptr || setvbuf(t->fp, nullptr, _IONBF, 0) != 0) {
        vDropImgTmpOutV10(t);
        return -1;
    }
    return 0;
}

bool bWriteImgTmpOutV10(ImgTmpOut *t, const void *buf, std::size_t len)
{
    if (t->b_write_failed || len == 0U) {
        return !t->b_write_failed;
    }
    if (std::fwrite(buf, 1U, len, t->fp) != len) {
        t->b_write_failed = true;
    } else {
        t->written += len;
    }
    return !t->b_write_failed;
}

std::int32_t iPlaceImgTmpOutV10(ImgTmpOut *t, const char *out_file)
{
    std::int32_t i4_ret = IMG_PLACE_OK;
    if (t->b_through) {
        i4_ret = iCopyThrough(t, out_file);
        vRemoveNamedTmp(t);
    } else {
        i4_ret = iRenameInPlace(t, out_file);
    }
    const bool b_close_ok = (t->fp == nullptr || std::fclose(t->fp) == 0);
    t->fp = nullptr;
    t->fd = -1;
    return (i4_ret == IMG_PLACE_OK && !b_close_ok) ? IMG_PLACE_CLOSE_FAILED : i4_ret;
}

void vDropImgTmpOutV10(ImgTmpOut *t)
{
    vRemoveNamedTmp(t);
    vCloseTmp(t);
}
