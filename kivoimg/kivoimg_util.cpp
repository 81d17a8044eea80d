/*
 * Gives the program its error line, its capture of standard output, its whole-file reads and its
 * staged output writes. In iWriteOutputsAs each file is written and synced under a temporary name
 * and the targets are checked; only then are the temporaries put in place one by one, and a
 * failure on the way takes the placed ones out again. iCaptureBegin and vCaptureEnd are a pair
 * around one KivoCapture, which carries the saved descriptor and the temporary file between them.
 * A function that returns KIVOIMG_ERROR has already printed its message through vKivoErr.
 */
#include "kivoimg/kivoimg_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A captured line longer than this is cut (a modulus dump is 514 characters).
constexpr std::size_t REASON_LINE_MAX = 160U;
constexpr std::size_t READ_CHUNK = 65536U;

// The separator goes in only when something is there already. A 200-character line adds its first
// 160 characters and "...", 163 in all; one of exactly 160 goes in whole.
void vAppendReason(std::string *reason, const std::string &line)
{
    if (!reason->empty()) {
        *reason += "; ";
    }
    if (line.size() > REASON_LINE_MAX) {
        *reason += line.substr(0, REASON_LINE_MAX) + "...";
    } else {
        *reason += line;
    }
}

// Write all of len bytes to fd; false on any failure (errno kept).
bool bWriteAll(int fd, const std::uint8_t *buf, std::size_t len)
{
    // write may take fewer bytes than asked, so pointer and count move on by what was accepted: if
    // 60 of 100 bytes are taken, the next call gets the other 40. A len of 0 succeeds without a
    // call.
    while (len > 0U) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

mode_t tCurrentUmask()
{
    // The umask can be read only by setting it, so the first call puts 0 in place and the second
    // restores the old value.
    const mode_t m = umask(0);
    umask(m);
    return m;
}

// Write one file under a fresh temporary name next to it; the name goes to
// *tmp_path. KIVOIMG_OK or KIVOIMG_ERROR after a message (nothing left).
int iWriteTemp(const KivoOutFile *f, mode_t mode, std::string *tmp_path)
{
    // The temporary sits in the target's directory because rename and link do not work across file
    // systems. mkstemp fills in the six X's in place, hence the writable copy with a zero byte at
    // its end.
    std::string tmpl = std::string(f->path) + ".kivoimg-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        vKivoErr("%s: cannot create a temporary file next to it: %s", f->path, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    // mkstemp creates the file for its owner only, so fchmod sets the wanted bits; it ignores the
    // umask, which the caller has already taken out of mode. fsync comes last, so that the data is
    // flushed before the file gets its final name.
    bool b_ok = fchmod(fd, mode) == 0 && bWriteAll(fd, f->part1, f->len1) &&
                (f->len2 == 0U || bWriteAll(fd, f->part2, f->len2)) && fsync(fd) == 0;
    const int err = errno;
    if (close(fd) != 0 && b_ok) {
        b_ok = false;
    }
    if (!b_ok) {
        vKivoErr("%s: cannot write: %s", f->path, std::strerror(err != 0 ? err : errno));
        unlink(name.data());
        return KIVOIMG_ERROR;
    }
    *tmp_path = name.data();
    return KIVOIMG_OK;
}

// A final name that is a directory would fail its rename only after the
// files before it were in place: refuse it before any rename. Without
// replacing, any name that exists (a dangling link too) is refused.
int iCheckTargets(const KivoOutFile *files, std::size_t count, bool no_replace)
{
    for (std::size_t i = 0U; i < count; i++) {
        struct stat st;
        // stat follows symbolic links, so a link to a directory is refused like the directory
        // itself. A name that does not exist fails stat and passes, as a new output must.
        if (stat(files[i].path, &st) == 0 && S_ISDIR(st.st_mode)) {
            vKivoErr("%s: is a directory; name an output file", files[i].path);
            return KIVOIMG_ERROR;
        }
        if (no_replace && lstat(files[i].path, &st) == 0) {
            vKivoErr("%s: already exists; give --force to replace it", files[i].path);
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

// Put a written temporary under its final name: a link, which fails when the
// name exists, when nothing may be replaced. 0, or -1 with errno set.
int iPlace(const std::string &tmp, const char *path, bool no_replace)
{
    if (!no_replace) {
        return rename(tmp.c_str(), path);
    }
    // link tests for the name and creates it in one step, so a file that appeared after
    // iCheckTargets is kept, where rename would replace it. Both names then lead to the same file,
    // and dropping the temporary one leaves the data under path.
    if (link(tmp.c_str(), path) != 0) {
        return -1;
    }
    unlink(tmp.c_str());
    return 0;
}

// A later rename failed: the outputs already renamed go again, so that a
// failed run leaves none of its outputs (not an OUT without its SIG).
void vUnplace(const KivoOutFile *files, std::size_t placed)
{
    for (std::size_t i = 0U; i < placed; i++) {
        unlink(files[i].path);
    }
}

}  // namespace

void vKivoErr(const char *fmt, ...)
{
    // Flushing first keeps earlier standard output ahead of the message when both go to the same
    // place. A std::strerror(errno) argument is evaluated before the call, so the flush cannot
    // change the error shown.
    std::fflush(stdout);
    std::fputs("kivoimg: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

int iCaptureBegin(KivoCapture *cap)
{
    cap->saved_fd = -1;
    cap->tmp = std::tmpfile();
    if (cap->tmp == nullptr) {
        vKivoErr("cannot create a temporary file: %s", std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    // Text still buffered belongs to the real standard output; without this flush it would end up
    // in the capture.
    std::fflush(stdout);
    cap->saved_fd = dup(STDOUT_FILENO);
    if (cap->saved_fd < 0 || dup2(fileno(cap->tmp), STDOUT_FILENO) < 0) {
        const int err = errno;
        if (cap->saved_fd >= 0) {
            close(cap->saved_fd);
            cap->saved_fd = -1;
        }
        std::fclose(cap->tmp);
        cap->tmp = nullptr;
        vKivoErr("cannot divert standard output: %s", std::strerror(err));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

void vCaptureEnd(KivoCapture *cap, std::string *text)
{
    text->clear();
    // A failed iCaptureBegin leaves tmp null, so calling this after it only clears the text.
    if (cap->tmp == nullptr) {
        return;
    }
    // The captured lines may still be in stdio's buffer and must reach the temporary file before
    // the descriptor is switched back, or they would appear on the real standard output.
    std::fflush(stdout);
    if (cap->saved_fd >= 0) {
        dup2(cap->saved_fd, STDOUT_FILENO);
        close(cap->saved_fd);
        cap->saved_fd = -1;
    }
    // The duplicated descriptor shares its file offset with tmp, which now stands after the
    // captured text; reading from there would find nothing.
    std::rewind(cap->tmp);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1U, sizeof buf, cap->tmp)) > 0U) {
        text->append(buf, n);
    }
    std::fclose(cap->tmp);
    cap->tmp = nullptr;
}

std::string sCaptureReason(const std::string &text)
{
    std::string reason;
    std::string last;
    // One pass collects the "Error" lines and remembers the last non-empty line as the fallback.
    // Text with neither gives an empty reason.
    for (const std::string &line : tSplitLines(text)) {
        if (line.compare(0, 5, "Error") == 0) {
            vAppendReason(&reason, line);
        }
        if (!line.empty()) {
            last = line;
        }
    }
    if (reason.empty()) {
        vAppendReason(&reason, last);
    }
    return reason;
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
    // A pipe or device has no st_size that tells how much it will deliver, and the callers here
    // rely on the size.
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
    if (iCheckInputFile(path, what, &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (size == 0U && !allow_empty) {
        vKivoErr("%s: is empty, not %s", path, what);
        return KIVOIMG_ERROR;
    }
    // Checked before the buffer is allocated, so max_size also bounds the memory used.
    if (size > max_size) {
        vKivoErr("%s: is too large for %s (%llu bytes)", path, what, static_cast<unsigned long long>(size));
        return KIVOIMG_ERROR;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vKivoErr("%s: cannot open %s: %s", path, what, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    // Read up to one byte more than allowed, so that a file that grew since
    // it was measured is noticed instead of cut.
    data->assign(static_cast<std::size_t>(size), 0U);
    std::size_t got = 0U;
    std::uint8_t extra = 0U;
    // For 100000 bytes the full reads are 65536 and 34464, then one byte is asked for into extra.
    // End of file there leaves got equal to the size; one more byte makes it 100001, and an early
    // end leaves it short, so both changes fail the comparison below.
    for (;;) {
        std::uint8_t *dst = (got < data->size()) ? data->data() + got : &extra;
        const std::size_t want = (got < data->size()) ? std::min(READ_CHUNK, data->size() - got) : 1U;
        const ssize_t n = read(fd, dst, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            close(fd);
            vKivoErr("%s: cannot read %s: %s", path, what, std::strerror(err));
            return KIVOIMG_ERROR;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        if (got > data->size()) {
            break;
        }
    }
    close(fd);
    if (got != data->size()) {
        vKivoErr("%s: changed while it was read", path);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

bool bSameFile(const char *a, const char *b)
{
    // Equal strings need no stat, so they count as the same file even when nothing exists there
    // yet.
    if (std::strcmp(a, b) == 0) {
        return true;
    }
    struct stat sa;
    struct stat sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int iWriteOutputs(const KivoOutFile *files, std::size_t count)
{
    return iWriteOutputsAs(files, count, nullptr, false);
}

int iWriteOutputsAs(const KivoOutFile *files, std::size_t count, const unsigned *modes, bool no_replace)
{
    // With a umask of 022 this gives 0644.
    const mode_t usual = 0666 & ~tCurrentUmask();
    std::vector<std::string> tmp(count);
    // With no_replace, existing names are refused before any temporary is written. The second
    // check, after the writing, runs in both modes and catches directories and names that appeared
    // meanwhile.
    int i_ret = (no_replace) ? iCheckTargets(files, count, true) : KIVOIMG_OK;
    std::size_t done = 0U;
    for (; done < count && i_ret == KIVOIMG_OK; done++) {
        const mode_t mode = (modes != nullptr) ? (static_cast<mode_t>(modes[done]) & ~tCurrentUmask()) : usual;
        i_ret = iWriteTemp(&files[done], mode, &tmp[done]);
    }
    // The loop counts the failed file too: when the second of three fails, done is 2 and drops to
    // 1, so only the first temporary is removed below. A refusal by iCheckTargets before the loop
    // leaves done at 0.
    if (i_ret != KIVOIMG_OK && done > 0U) {
        done--;   // the failed one left nothing behind
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iCheckTargets(files, count, no_replace);
    }
    std::size_t placed = 0U;
    // After the first failure nothing more is placed and the remaining temporaries are unlinked.
    // The placed files are therefore the first ones of the array, which is what vUnplace expects.
    for (std::size_t i = 0U; i < done; i++) {
        if (i_ret == KIVOIMG_OK && iPlace(tmp[i], files[i].path, no_replace) != 0) {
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

std::vector<std::string> tSplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0U;
    // Empty lines are kept, but a final line end adds none: "a\n\nb\n" gives "a", "" and "b", and
    // an empty text gives no lines.
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1U;
    }
    return lines;
}

std::string sToHex(const std::uint8_t *buf, std::size_t len)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(2U * len);
    for (std::size_t i = 0U; i < len; i++) {
        // The high half of the byte comes first: 0x3f becomes "3f".
        s += DIGITS[buf[i] >> 4U];
        s += DIGITS[buf[i] & 15U];
    }
    return s;
}
