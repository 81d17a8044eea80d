// SHA-256 as the companion takes it: the signing tool's hash, fed bytes of any
// count, with the first failing step's code kept, so that a run of steps is
// checked once, at its end.
#ifndef KIVOIMG_HASH_H
#define KIVOIMG_HASH_H

#include <cstddef>
#include <cstdint>

#include "crypto/sha256.h"
#include "kivoimg/ground/kivoimg_status.h"

struct KivoHash {
    sha256_context ctx;
    KivoCoreCode code;   // the first failing step's, else OK
};

void vKivoHashBegin(KivoHash *h);
// len bytes of p, in the pieces the hash takes.
void vKivoHashAdd(KivoHash *h, const std::uint8_t *p, std::size_t len);
// count zero bytes: the padding that is never read from a file.
void vKivoHashZeros(KivoHash *h, std::uint64_t count);
// The digest, into digest; false when any step failed. The context is wiped
// either way.
bool bKivoHashEnd(KivoHash *h, std::uint8_t *digest);

// The SHA-256 of len bytes followed by zeros zero bytes; false when a step failed.
bool bKivoHashPadded(const std::uint8_t *p, std::size_t len, std::uint64_t zeros, std::uint8_t *digest);

#endif
