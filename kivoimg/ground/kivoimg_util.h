// The companion's ground: one-line errors, capture of the modules' lines, hexadecimal; with them the
// two status types (kivoimg_status.h) that every room returns.
#ifndef KIVOIMG_UTIL_H
#define KIVOIMG_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kivoimg/ground/kivoimg_status.h"


// One error line on standard error: "kivoimg: " followed by the message.
// The run's first one is kept: the error member of a --json run's document.
void vKivoErr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The run's first error message, without "kivoimg: "; empty when none.
std::string sKivoFirstError();

// The signing tool's modules report on standard output. kivoimg prints a few
// plain lines of its own instead, so standard output is diverted to an
// unlinked temporary file around each call into them; their lines then give
// the reason when a step fails. Threads may capture at once (a batch's
// workers sign side by side): standard output stays diverted while any of
// them captures, and each takes the lines printed since its own begin. The
// modules print only when a step fails, so a capture that overlaps another
// thread's failure is the only one that may carry that thread's lines.
struct KivoCapture {
    int saved_fd;      // 0 while this capture is open, else -1
    std::FILE *tmp;    // where the modules' lines go
    long start;        // where this capture's lines begin in tmp
};

// Divert standard output. KIVOIMG_OK, or KIVOIMG_ERROR after a message.
KivoExit iCaptureBegin(KivoCapture *cap);
// Restore standard output and hand over what was printed meanwhile.
void vCaptureEnd(KivoCapture *cap, std::string *text);
// The lines of captured text that begin with "Error", joined by "; ", each
// cut to a readable length; the last non-empty line when none does.
std::string sCaptureReason(const std::string &text);

// The lines of a text, without their line ends.
std::vector<std::string> tSplitLines(const std::string &text);

// A count given on the command line: decimal digits only, 1 .. max.
bool bKivoParseWhole(const char *text, std::uint64_t max, std::uint64_t *value);

// Lower-case hexadecimal of len bytes into out: 2 * len characters, no
// terminator (so that a secret can be written into a buffer that wipes itself).
void vKivoHex(const std::uint8_t *buf, std::size_t len, char *out);

// Lower-case hexadecimal of len bytes, for what is not secret.
std::string sToHex(const std::uint8_t *buf, std::size_t len);

#endif
