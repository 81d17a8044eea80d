// The companion's file input: the read-all and write-all loops and whole-file reads.

#include "kivoimg/files/kivoimg_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/secure_wipe.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

// Size check of a whole-file read, before anything is opened.
KivoExit iMeasureInput(const char *path, const char *what, std::uint64_t max_size, bool allow_empty,
                       std::uint64_t *size)
{
    if (iCheckInputFile(path, what, size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // Both limits are checked here so that callers size their buffers only from a length already
    // known to be at most max_size; a file of exactly max_size bytes passes.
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
KivoExit iReadMeasured(const char *path, const char *what, std::uint64_t size, std::uint8_t *dst)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vKivoErr("%s: cannot open %s: %s", path, what, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    std::size_t got = 0U;
    bool b_end = true;
    // With 10 bytes measured, a file cut to 7 gives got = 7 and the end check is skipped; one
    // grown to 12 gives got = 10, and the extra byte clears b_end. Both are then reported as
    // changed.
    const bool b_ok = bReadAll(fd, dst, static_cast<std::size_t>(size), &got) && (got != size || bReadAtEnd(fd, &b_end));
    // Saved before close(), which may overwrite errno.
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
        // The end of the file is no error: the result is still true with *got below len, so
        // callers must compare *got themselves.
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
    // The probe consumes the byte it finds, so it belongs after the last wanted read. On a read
    // error more stays 0 and *at_end comes out true, so the return value must be checked first.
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
        // write() may take only part of the buffer; the next round goes on from the first byte not
        // yet written.
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

KivoExit iCheckInputFile(const char *path, const char *what, std::uint64_t *size)
{
    struct stat st;
    // stat() follows symbolic links, so a link to a regular file is accepted and the size is that
    // of its target.
    if (stat(path, &st) != 0) {
        vKivoErr("%s: cannot read %s: %s", path, what, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    if (S_ISDIR(st.st_mode)) {
        vKivoErr("%s: is a directory, not %s", path, what);
        return KIVOIMG_ERROR;
    }
    // Only a regular file has an st_size that iReadMeasured can hold the read against; opening a
    // FIFO could also block.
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

KivoExit iReadWholeFile(const char *path, const char *what, std::uint64_t max_size, bool allow_empty,
                        std::vector<std::uint8_t> *data)
{
    std::uint64_t size = 0U;
    if (iMeasureInput(path, what, max_size, allow_empty, &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // If the read then fails, *data keeps its full size with zeros where no bytes arrived, so its
    // contents count only after KIVOIMG_OK.
    data->assign(static_cast<std::size_t>(size), 0U);
    return iReadMeasured(path, what, size, data->data());
}

KivoExit iReadWholeSecret(const char *path, const char *what, std::uint64_t max_size, KivoSecret *data)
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

KivoExit iKivoReadSecretLine(const char *path, const char *what, char *buf, std::size_t cap, std::size_t *len)
{
    // There is no check for a regular file here, so a FIFO or a device works too; reading goes on
    // until cap + 1 bytes or the end of input, not just to the first line end.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vKivoErr("cannot open %s (%s): %s", what, path, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    // One byte more than fits, to tell a line that is too long; a line end
    // within it ends the line, and what follows it is wiped.
    std::size_t got = 0U;
    const bool b_failed = !bReadAll(fd, buf, cap + 1U, &got);
    const int read_errno = errno;
    close(fd);
    std::size_t n = 0U;
    while (n < got && buf[n] != '\n') {
        n++;
    }
    const bool b_too_long = n > cap;
    // With cap 8 and "1234\r\n", got is 6, n stops at 5 on the line feed, and dropping the
    // carriage return leaves 4.
    if (n > 0U && n <= cap && buf[n - 1U] == '\r') {
        n--;
    }
    KivoExit i_ret = KIVOIMG_ERROR;
    // The read error is tested first, since a partial read could otherwise pass for a short or
    // empty line.
    if (b_failed) {
        vKivoErr("cannot read %s (%s): %s", what, path, std::strerror(read_errno));
    } else if (b_too_long) {
        vKivoErr("%s (%s) holds more than %zu bytes on its first line", what, path, cap);
    } else if (n == 0U) {
        vKivoErr("%s (%s) is empty", what, path);
    } else {
        i_ret = KIVOIMG_OK;
    }
    // For n = 4 and cap = 8 this clears the last 5 bytes of buf, which also provides the
    // terminating NUL.
    secure_wipe(buf + n, cap + 1U - n);
    if (i_ret != KIVOIMG_OK) {
        n = 0U;
        secure_wipe(buf, cap + 1U);
    }
    *len = n;
    return i_ret;
}

bool bSameFile(const char *a, const char *b)
{
    // Equal spellings match even when nothing exists at the path, which the stat() comparison
    // below could not tell.
    if (std::strcmp(a, b) == 0) {
        return true;
    }
    struct stat sa;
    struct stat sb;
    // Inode numbers are unique only within one file system, hence the device too. Hard links and
    // symbolic links to one file match; if either path cannot be examined, the answer is false.
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
