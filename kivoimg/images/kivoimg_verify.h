// The verify step: the device check that verify, info, attach and sign share, and what verify reads.
#ifndef KIVOIMG_VERIFY_H
#define KIVOIMG_VERIFY_H

// Besides the check: a 256-byte signature file, and the digests of files
// taken as they are (no intake). Nothing here needs a token.

#include <cstdint>
#include <string>

#include "kivoimg/images/kivoimg_verdict.h"
#include "kivoimg/ground/kivoimg_status.h"

// Check a 256-byte signature over a digest as the device does, plus the
// standard's range check and the 0x30 rule. KIVOIMG_OK, or KIVOIMG_INVALID
// with the reason in *reason (nothing printed); KIVOIMG_ERROR after a message.
// The kind of failure goes to *verdict when it is not null.
KivoExit iKivoCheckSig(const std::uint8_t *sig, const std::uint8_t *digest, const std::uint8_t *auth_param_n,
                       std::string *reason, KivoVerdict *verdict = nullptr);

// The 0x30 rule: the device refuses a signature whose first byte is that of
// a DER SEQUENCE, taking it for an encoded structure.
bool bKivoDeviceRefusesFirstByte(const std::uint8_t *sig);

// Read a signature file. KIVOIMG_OK; KIVOIMG_INVALID for a file that is not
// exactly 256 bytes long (the reason in *reason, nothing printed);
// KIVOIMG_ERROR after a message for a missing, unreadable or empty file.
KivoExit iKivoReadSigFile(const char *path, std::uint8_t *sig, std::string *reason);

// SHA-256 of a whole file as it is, any length, read in pieces.
// KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iKivoHashRawFile(const char *path, std::uint8_t *digest);

// A signed image: SHA-256 of all but its last 256 bytes, and those bytes.
// KIVOIMG_OK or KIVOIMG_ERROR after a message (empty, or shorter than a
// signature).
KivoExit iKivoHashSignedFile(const char *path, std::uint8_t *digest, std::uint8_t *sig);

#endif
