// The companion's file input path and its write-all loop: inputs read whole, a secret's first line.
#ifndef KIVOIMG_IO_H
#define KIVOIMG_IO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kivoimg/ground/kivoimg_secret.h"
#include "kivoimg/ground/kivoimg_status.h"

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
KivoExit iCheckInputFile(const char *path, const char *what, std::uint64_t *size);

// Read a whole regular file of at most max_size bytes into *data.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message. Empty files are refused
// unless allow_empty is set.
KivoExit iReadWholeFile(const char *path, const char *what, std::uint64_t max_size, bool allow_empty,
                        std::vector<std::uint8_t> *data);

// The same for a file that holds a secret (a key file): into a buffer that
// wipes itself and has no capacity yet, empty files refused.
KivoExit iReadWholeSecret(const char *path, const char *what, std::uint64_t max_size, KivoSecret *data);

// The first line of a file holding a secret, without its line end, into buf
// (at most cap bytes, then NUL-terminated; buf has cap + 1 bytes). Read
// without a stdio buffer, so that no copy is left behind. "what" names the
// file in messages ("the PIN file"). KIVOIMG_OK or KIVOIMG_ERROR after a
// message (unreadable, empty, longer than cap).
KivoExit iKivoReadSecretLine(const char *path, const char *what, char *buf, std::size_t cap, std::size_t *len);

// True when both paths name the same existing file (device and inode).
bool bSameFile(const char *a, const char *b);

#endif
