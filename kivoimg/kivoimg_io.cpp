// The companion's file I/O: the read-all and write-all loops, whole-file reads, and the output writer.

#include "kivoimg/kivoimg_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kivoimg/kivoimg_util.h"

namespace {

mode_t tCurrentUmask()
{
    const mode_t m = umask(0);
    umask(m);
    return m;
}

// Size check of a whole-file read, before anything is opened.
int iMeasureInput(const char *path, const char *what, std::uint64_t max_size, bool allow_empty,
                  std::uint64_t *size)
{
    if (iCheckInputFile(path, what, size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (*size == 0U && !allow_empty) {
        vKivoErr("%s: is empty, not %s", path, what);
        return KIVOIMG_ERROR;
    }
    if (*size > max_size) {
        vKivoErr("%s: is too large for %s (%llu bytes)", path, what, static_cast<unsigned long long>(*size));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// Read the size bytes that were measured into dst, and check that the file
// ends there. KIVOIMG_OK, or KIVOIMG_ERROR after a message.
int iReadMeasured(const char *path, const char *what, std::uint64_t size, std::uint8_t *dst)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vKivoErr("%s: cannot open %s: %s", path, what, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    std::size_t got = 0U;
    bool b_end = true;
    const bool b_ok = bReadAll(fd, dst, static_cast<std::size_t>(size), &got) && (got != size || bReadAtEnd(fd, &b_end));
    const int err = errno;
    close(fd);
    if (!b_ok) {
        vKivoErr("%s: cannot read %s: %s", path, what, std::strerror(err));
        return KIVOIMG_ERROR;
    }
    if (got != size || !b_end) {
        vKivoErr("%s: changed while it was read", path);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// Fill an open output with its bytes, give it its mode and close it.
// False with the reason in *err.
bool bFillOutput(int fd, const KivoOutFile *f, mode_t mode, int *err)
{
    bool b_ok = fchmod(fd, mode) == 0 && bWriteAll(fd, f->part1, f->len1) &&
                (f->len2 == 0U || bWriteAll(fd, f->part2, f->len2)) && fsync(fd) == 0;
    *err = errno;
    if (close(fd) != 0 && b_ok) {
        b_ok = false;
        *err = errno;
    }
    return b_ok;
}

// Write one file under a fresh temporary name next to it; the name goes to
// *tmp_path. KIVOIMG_OK or KIVOIMG_ERROR after a message (nothing left).
int iWriteTemp(const KivoOutFile *f, mode_t mode, std::string *tmp_path)
{
    std::string tmpl = std::string(f->path) + ".kivoimg-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        vKivoErr("%s: cannot create a temporary file next to it: %s", f->path, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    int err = 0;
    if (!bFillOutput(fd, f, mode, &err)) {
        vKivoErr("%s: cannot write: %s", f->path, std::strerror(err));
        unlink(name.data());
        return KIVOIMG_ERROR;
    }
    *tmp_path = name.data();
    return KIVOIMG_OK;
}

// Write one file under its final name, which must not exist yet.
// KIVOIMG_OK or KIVOIMG_ERROR after a message (nothing left).
int iWriteNew(const KivoOutFile *f, mode_t mode)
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

// A final name that is a directory would fail its rename only after the
// files before it were in place: refuse it before any rename.
int iCheckTargets(const KivoOutFile *files, std::size_t count)
{
    for (std::size_t i = 0U; i < count; i++) {
        struct stat st;
        if (stat(files[i].path, &st) == 0 && S_ISDIR(st.st_mode)) {
            vKivoErr("%s: is a directory; name an output file", files[i].path);
            return KIVOIMG_ERROR;
        }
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

int iWriteAllNew(const KivoOutFile *files, std::size_t count, mode_t mode)
{
    for (std::size_t i = 0U; i < count; i++) {
        if (iWriteNew(&files[i], mode) != KIVOIMG_OK) {
            vUnplace(files, i);
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

int iWriteAllReplacing(const KivoOutFile *files, std::size_t count, mode_t mode)
{
    std::vector<std::string> tmp(count);
    int i_ret = KIVOIMG_OK;
    std::size_t done = 0U;
    for (; done < count && i_ret == KIVOIMG_OK; done++) {
        i_ret = iWriteTemp(&files[done], mode, &tmp[done]);
    }
    if (i_ret != KIVOIMG_OK) {
        done--;   // the failed one left nothing behind
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iCheckTargets(files, count);
    }
    std::size_t placed = 0U;
    for (std::size_t i = 0U; i < done; i++) {
        if (i_ret == KIVOIMG_OK && rename(tmp[i].c_str(), files[i].path) != 0) {
            vKivoErr("%s: cannot move the written file into place: %s", files[i].path, std::strerror(errno));
            i_ret = KIVOIMG_ERROR;
        }
        if (i_ret == KIVOIMG_OK) {
            placed++;
        } else {
            unlink(tmp[i].c_str());
        }
    }
    vUnplace(files, (i_ret == KIVOIMG_OK) ? 0U : placed);
    return i_ret;
}

}  // namespace

bool bReadAll(int fd, void *buf, std::size_t len, std::size_t *got)
{
    auto *p = static_cast<std::uint8_t *>(buf);
    *got = 0U;
    while (*got < len) {
        const ssize_t n = read(fd, p + *got, len - *got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

bool bReadAtEnd(int fd, bool *at_end)
{
    std::uint8_t extra = 0U;
    std::size_t more = 0U;
    const bool b_ok = bReadAll(fd, &extra, 1U, &more);
    *at_end = (more == 0U);
    return b_ok;
}

bool bWriteAll(int fd, const void *buf, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(buf);
    while (len > 0U) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;   // no progress: do not spin
            }
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

int iCheckInputFile(const char *path, const char *what, std::uint64_t *size)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        vKivoErr("%s: cannot read %s: %s", path, what, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    if (S_ISDIR(st.st_mode)) {
        vKivoErr("%s: is a directory, not %s", path, what);
        return KIVOIMG_ERROR;
    }
    if (!S_ISREG(st.st_mode)) {
        vKivoErr("%s: is not a regular file, not %s", path, what);
        return KIVOIMG_ERROR;
    }
    if (access(path, R_OK) != 0) {
        vKivoErr("%s: cannot read %s: %s", path, what, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    return KIVOIMG_OK;
}

int iReadWholeFile(const char *path, const char *what, std::uint64_t max_size, bool allow_empty,
                   std::vector<std::uint8_t> *data)
{
    std::uint64_t size = 0U;
    if (iMeasureInput(path, what, max_size, allow_empty, &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    data->assign(static_cast<std::size_t>(size), 0U);
    return iReadMeasured(path, what, size, data->data());
}

int iReadWholeSecret(const char *path, const char *what, std::uint64_t max_size, KivoSecret *data)
{
    std::uint64_t size = 0U;
    if (iMeasureInput(path, what, max_size, false, &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (!data->bAllocate(static_cast<std::size_t>(size)) || !data->bSetSize(static_cast<std::size_t>(size))) {
        vKivoErr("%s: cannot hold %s twice in one buffer", path, what);
        return KIVOIMG_ERROR;
    }
    return iReadMeasured(path, what, size, data->data());
}

bool bSameFile(const char *a, const char *b)
{
    if (std::strcmp(a, b) == 0) {
        return true;
    }
    struct stat sa;
    struct stat sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int iWriteOutputs(const KivoOutFile *files, std::size_t count, const KivoOutMode *how)
{
    const mode_t mode = how->b_private ? static_cast<mode_t>(0600) : (0666 & ~tCurrentUmask());
    return how->b_no_replace ? iWriteAllNew(files, count, mode) : iWriteAllReplacing(files, count, mode);
}
