// The companion's ground: its error line, the capture of what the modules print, line and hex helpers.

#include "kivoimg/ground/kivoimg_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// How a message that is only a warning begins.
const char *const WARNING_PREFIX = "warning: ";

// A captured line longer than this is cut (a modulus dump is 514 characters).
constexpr std::size_t REASON_LINE_MAX = 160U;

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

std::string sFormat(const char *fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    const int len = std::vsnprintf(nullptr, 0U, fmt, ap);
    std::vector<char> text(static_cast<std::size_t>(len > 0 ? len : 0) + 1U, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, again);
    va_end(again);
    return std::string(text.data(), text.size() - 1U);
}

}  // namespace

namespace {

std::mutex g_error_lock;
std::string g_first_error;

// Keep msg as the run's error message unless one is kept already; safe to
// call from several threads.
void vNoteError(const std::string &msg)
{
    const std::lock_guard<std::mutex> hold(g_error_lock);
    if (g_first_error.empty()) {
        g_first_error = msg;
    }
}

}  // namespace

std::string sKivoFirstError()
{
    const std::lock_guard<std::mutex> hold(g_error_lock);
    return g_first_error;
}

void vKivoErr(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string msg = sFormat(fmt, ap);
    va_end(ap);
    // The message is also the error member of a --json run's document;
    // a warning is no error.
    if (msg.compare(0, std::strlen(WARNING_PREFIX), WARNING_PREFIX) != 0) {
        vNoteError(msg);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "kivoimg: %s\n", msg.c_str());
}

namespace {

// The captured lines are kept in memory (tmpfile() would put them in /tmp,
// whatever TMPDIR says, and a read-only /tmp would stop the run).
std::FILE *pfCaptureFile()
{
    const int fd = memfd_create("kivoimg-capture", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE *fp = fdopen(fd, "w+");
    if (fp == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

}  // namespace

namespace {

// The one diversion of standard output, shared by the captures open at once.
std::mutex g_cap_lock;
unsigned g_cap_depth = 0U;
std::FILE *g_cap_file = nullptr;
int g_cap_saved_fd = -1;

// Open the diversion. Called with g_cap_lock held.
KivoExit iDivertStdout()
{
    g_cap_file = pfCaptureFile();
    if (g_cap_file == nullptr) {
        vKivoErr("cannot make room for the signing modules' lines: %s", std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    std::fflush(stdout);
    g_cap_saved_fd = dup(STDOUT_FILENO);
    if (g_cap_saved_fd < 0 || dup2(fileno(g_cap_file), STDOUT_FILENO) < 0) {
        const int err = errno;
        if (g_cap_saved_fd >= 0) {
            close(g_cap_saved_fd);
            g_cap_saved_fd = -1;
        }
        std::fclose(g_cap_file);
        g_cap_file = nullptr;
        vKivoErr("cannot divert standard output: %s", std::strerror(err));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// Where the diverted lines end now. Called with g_cap_lock held.
long lCaptureEnd()
{
    std::fflush(stdout);
    const off_t end = lseek(fileno(g_cap_file), 0, SEEK_END);
    return (end < 0) ? 0L : static_cast<long>(end);
}

}  // namespace

KivoExit iCaptureBegin(KivoCapture *cap)
{
    cap->saved_fd = -1;
    cap->tmp = nullptr;
    cap->start = 0L;
    const std::lock_guard<std::mutex> hold(g_cap_lock);
    if (g_cap_depth == 0U && iDivertStdout() != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    g_cap_depth++;
    cap->saved_fd = 0;
    cap->tmp = g_cap_file;
    cap->start = lCaptureEnd();
    return KIVOIMG_OK;
}

void vCaptureEnd(KivoCapture *cap, std::string *text)
{
    text->clear();
    if (cap->saved_fd < 0) {
        return;
    }
    const std::lock_guard<std::mutex> hold(g_cap_lock);
    const long end = lCaptureEnd();
    char buf[4096];
    for (long pos = cap->start; pos < end;) {
        const std::size_t want = std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(end - pos));
        const ssize_t n = pread(fileno(g_cap_file), buf, want, static_cast<off_t>(pos));
        if (n <= 0) {
            break;
        }
        text->append(buf, static_cast<std::size_t>(n));
        pos += n;
    }
    cap->saved_fd = -1;
    cap->tmp = nullptr;
    if (--g_cap_depth == 0U) {
        dup2(g_cap_saved_fd, STDOUT_FILENO);
        close(g_cap_saved_fd);
        g_cap_saved_fd = -1;
        std::fclose(g_cap_file);
        g_cap_file = nullptr;
    }
}

std::string sCaptureReason(const std::string &text)
{
    std::string reason;
    std::string last;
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

std::vector<std::string> tSplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0U;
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

bool bKivoParseWhole(const char *text, std::uint64_t max, std::uint64_t *value)
{
    std::uint64_t v = 0U;
    if (text[0] == '\0') {
        return false;
    }
    for (const char *c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        v = v * 10U + static_cast<std::uint64_t>(*c - '0');
        if (v > max) {
            return false;
        }
    }
    if (v == 0U) {
        return false;
    }
    *value = v;
    return true;
}

void vKivoHex(const std::uint8_t *buf, std::size_t len, char *out)
{
    static const char DIGITS[] = "0123456789abcdef";
    for (std::size_t i = 0U; i < len; i++) {
        out[2U * i] = DIGITS[buf[i] >> 4U];
        out[2U * i + 1U] = DIGITS[buf[i] & 15U];
    }
}

std::string sToHex(const std::uint8_t *buf, std::size_t len)
{
    std::string s(2U * len, '0');
    vKivoHex(buf, len, &s[0]);
    return s;
}
