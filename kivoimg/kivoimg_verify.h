#ifndef KIVOIMG_VERIFY_H
#define KIVOIMG_VERIFY_H

// What verify, info and attach read besides the key: a 256-byte signature
// file, and the digests of files taken as they are (no intake).

#include <cstdint>
#include <string>

// Read a signature file. KIVOIMG_OK; KIVOIMG_INVALID for a file that is not
// exactly 256 bytes long (the reason in *reason, nothing printed);
// KIVOIMG_ERROR after a message for a missing, unreadable or empty file.
int iKivoReadSigFile(const char *path, std::uint8_t *sig, std::string *reason);

// SHA-256 of a whole file as it is, any length, read in pieces.
// KIVOIMG_OK or KIVOIMG_ERROR after a message.
int iKivoHashRawFile(const char *path, std::uint8_t *digest);

// A signed image: SHA-256 of all but its last 256 bytes, and those bytes.
// KIVOIMG_OK or KIVOIMG_ERROR after a message (empty, or shorter than a
// signature).
int iKivoHashSignedFile(const char *path, std::uint8_t *digest, std::uint8_t *sig);

#endif
