#ifndef KIVOIMG_UTIL_H
#define KIVOIMG_UTIL_H

// Shared chores of the companion program: its exit statuses, its one-line
// error messages, the capture of what the signing tool's modules print, and
// reading and writing whole files.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Exit statuses. Every kivoimg function that can fail returns one of them,
// after printing its message.
constexpr int KIVOIMG_OK = 0;
constexpr int KIVOIMG_INVALID = 1;   // a signature that does not verify
constexpr int KIVOIMG_ERROR = 2;     // usage errors; unreadable, missing or malformed input

// One error line on standard error: "kivoimg: " followed by the message.
void vKivoErr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The signing tool's modules report on standard output. kivoimg prints a few
// plain lines of its own instead, so standard output is diverted to an
// unlinked temporary file around each call into them; their lines then give
// the reason when a step fails.
struct KivoCapture {
    int saved_fd;      // the real standard output while diverted, else -1
    std::FILE *tmp;    // where the modules' lines go
};

// Divert standard output. KIVOIMG_OK, or KIVOIMG_ERROR after a message.
int iCaptureBegin(KivoCapture *cap);
// Restore standard output and hand over what was printed meanwhile.
void vCaptureEnd(KivoCapture *cap, std::string *text);
// The lines of captured text that begin with "Error", joined by "; ", each
// cut to a readable length; the last non-empty line when none does.
std::string sCaptureReason(const std::string &text);

// What is at a path, for the messages of inputs that cannot be used.
// KIVOIMG_OK for a regular file (its size in *size), else KIVOIMG_ERROR after
// a message naming the path ("what" says what the file was meant to be).
int iCheckInputFile(const char *path, const char *what, std::uint64_t *size);

// Read a whole regular file of at most max_size bytes into *data.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message. Empty files are refused
// unless allow_empty is set.
int iReadWholeFile(const char *path, const char *what, std::uint64_t max_size, bool allow_empty,
                   std::vector<std::uint8_t> *data);

// True when both paths name the same existing file (device and inode).
bool bSameFile(const char *a, const char *b);

// One output file: the bytes of part1 followed by those of part2.
struct KivoOutFile {
    const char *path;
    const std::uint8_t *part1;
    std::size_t len1;
    const std::uint8_t *part2;
    std::size_t len2;
};

// Write every file under a temporary name in its own directory, then rename
// them into place, so that a failure never leaves a half-written file under
// a final name, nor some outputs without the others. The files get the usual
// mode (0666 less the umask).
// KIVOIMG_OK, or KIVOIMG_ERROR after a message; temporaries are removed.
int iWriteOutputs(const KivoOutFile *files, std::size_t count);

// The same with the mode of each file given (modes[i] less the umask; null
// for the usual mode), and with no_replace never over a name
// that exists: such a name is refused before anything is written, and one
// that appears meanwhile fails the placing, which takes back the files
// already placed.
int iWriteOutputsAs(const KivoOutFile *files, std::size_t count, const unsigned *modes, bool no_replace);

// The lines of a text, without their line ends.
std::vector<std::string> tSplitLines(const std::string &text);

// Lower-case hexadecimal of len bytes.
std::string sToHex(const std::uint8_t *buf, std::size_t len);

#endif
