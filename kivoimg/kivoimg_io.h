// The companion's one file I/O path: inputs checked and read whole, outputs written all or none.
#ifndef KIVOIMG_IO_H
#define KIVOIMG_IO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kivoimg/kivoimg_secret.h"

// Read until len bytes are in buf or the file ends; an interrupted read is
// retried. The bytes read go to *got. False on a read error (errno kept).
bool bReadAll(int fd, void *buf, std::size_t len, std::size_t *got);

// Whether the file ends here: one byte more is asked for, so that a file
// that grew since it was measured is noticed instead of cut. False on a
// read error (errno kept).
bool bReadAtEnd(int fd, bool *at_end);

// Write all of len bytes; an interrupted write is retried. False on any
// failure (errno kept).
bool bWriteAll(int fd, const void *buf, std::size_t len);

// What is at a path, for the messages of inputs that cannot be used.
// KIVOIMG_OK for a regular file (its size in *size), else KIVOIMG_ERROR after
// a message naming the path ("what" says what the file was meant to be).
int iCheckInputFile(const char *path, const char *what, std::uint64_t *size);

// Read a whole regular file of at most max_size bytes into *data.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message. Empty files are refused
// unless allow_empty is set.
int iReadWholeFile(const char *path, const char *what, std::uint64_t max_size, bool allow_empty,
                   std::vector<std::uint8_t> *data);

// The same for a file that holds a secret (a key file): into a buffer that
// wipes itself and has no capacity yet, empty files refused.
int iReadWholeSecret(const char *path, const char *what, std::uint64_t max_size, KivoSecret *data);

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

// How the outputs of one run are created.
struct KivoOutMode {
    bool b_private;      // mode 0600 (a file that holds a secret), else 0666 less the umask
    bool b_no_replace;   // never over an existing name: each file is created under its own name
};

// The outputs that a subcommand writes: images and signatures.
constexpr KivoOutMode KIVO_OUT_PUBLIC = {false, false};

// Write every file, so that a failure never leaves a half-written file under
// a final name that existed, nor some outputs without the others. Replacing:
// under a temporary name in each file's own directory, then renamed into
// place. Not replacing: created under the final name, which must not exist,
// and removed again on failure.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message; temporaries are removed.
int iWriteOutputs(const KivoOutFile *files, std::size_t count, const KivoOutMode *how);

#endif
