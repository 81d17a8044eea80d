// The companion's ground: its error line, the capture of what the modules print, line and hex helpers.

#include "kivoimg/ground/kivoimg_util.h"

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

int iCaptureBegin(KivoCapture *cap)
{
    cap->saved_fd = -1;
    cap->tmp = pfCaptureFile();
    if (cap->tmp == nullptr) {
        vKivoErr("cannot make room for the signing modules' lines: %s", std::strerror(errno));
        return KIVOIMG_ERROR;
    }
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
    if (cap->tmp == nullptr) {
        return;
    }
    std::fflush(stdout);
    if (cap->saved_fd >= 0) {
        dup2(cap->saved_fd, STDOUT_FILENO);
        close(cap->saved_fd);
        cap->saved_fd = -1;
    }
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
