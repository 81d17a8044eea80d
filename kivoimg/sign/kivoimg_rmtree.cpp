// A directory tree removed without following links, with system calls only.
#include "kivoimg/sign/kivoimg_rmtree.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's directory record, as getdents64 fills it.
struct Dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Passes over one directory before it is given up as still being filled.
constexpr int EMPTY_PASSES_MAX = 8;

bool bDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool bRemoveEntry(int dir_fd, const char *name, int depth);

// One pass over the open directory fd: every entry removed. Sets *b_seen when
// there was one.
bool bRemovePass(int fd, int depth, bool *b_seen)
{
    // 8-byte records: the buffer aligned for them.
    alignas(8) char buf[KIVO_RMTREE_BUF_BYTES];
    bool b_ok = true;
    *b_seen = false;
    if (lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return b_ok;
        }
        for (long at = 0; at < n;) {
            const Dirent64 *d = reinterpret_cast<const Dirent64 *>(buf + at);
            if (!bDotOrDotDot(d->d_name)) {
                *b_seen = true;
                b_ok = bRemoveEntry(fd, d->d_name, depth) && b_ok;
            }
            at += d->d_reclen;
        }
    }
}

// Everything in the open directory fd removed; passes repeat while entries
// are found (removal while reading may skip some), within a bound.
bool bEmptyDir(int fd, int depth)
{
    for (int pass = 0; pass < EMPTY_PASSES_MAX; pass++) {
        bool b_seen = false;
        if (!bRemovePass(fd, depth, &b_seen)) {
            return false;
        }
        if (!b_seen) {
            return true;
        }
    }
    return false;
}

// A directory entry of dir_fd: unlinked, or (a directory) emptied and
// removed.
bool bRemoveEntry(int dir_fd, const char *name, int depth)
{
    if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR && errno != EPERM) {
        return false;
    }
    if (depth >= KIVO_RMTREE_DEPTH_MAX) {
        // What is left below is why the directory stays.
        errno = ENOTEMPTY;
        return false;
    }
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && fchmodat(dir_fd, name, S_IRWXU, 0) == 0) {
        // A directory it may not read: the link case went with unlinkat.
        fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        return false;
    }
    (void)fchmod(fd, S_IRWXU);
    const bool b_empty = bEmptyDir(fd, depth + 1);
    (void)close(fd);
    return b_empty && (unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace

bool bKivoRemoveTree(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && chmod(path, S_IRWXU) == 0) {
        // Closed by the program that filled it, as a directory below may be.
        fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        return errno == ENOENT;
    }
    (void)fchmod(fd, S_IRWXU);
    const bool b_empty = bEmptyDir(fd, 0);
    (void)close(fd);
    return b_empty && (rmdir(path) == 0 || errno == ENOENT);
}
