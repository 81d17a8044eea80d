// libcrypto's allocation functions: a free that clears the whole block, and a
// realloc that never gives an unwiped block back.

#include "kivoimg/keys/kivoimg_mem.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <openssl/crypto.h>

#include "common/secure_wipe.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

void *pvCryptoMalloc(std::size_t num, const char *, int)
{
    return std::malloc(num != 0U ? num : 1U);
}

// The usable size is at least what was asked for: the whole block is wiped.
void vCryptoFree(void *p, const char *, int)
{
    if (p != nullptr) {
        secure_wipe(p, malloc_usable_size(p));
        std::free(p);
    }
}

// A new block, the old contents copied, the old block wiped and released:
// the C library's realloc would release a moved block unwiped.
void *pvCryptoRealloc(void *p, std::size_t num, const char *file, int line)
{
    if (p == nullptr) {
        return pvCryptoMalloc(num, file, line);
    }
    if (num == 0U) {
        vCryptoFree(p, file, line);
        return nullptr;
    }
    const std::size_t old_sz = malloc_usable_size(p);
    void *q = std::malloc(num);
    if (q == nullptr) {
        return nullptr;  // the old block stays the caller's
    }
    std::memcpy(q, p, old_sz < num ? old_sz : num);
    vCryptoFree(p, file, line);
    return q;
}

}  // namespace

KivoExit iInstallCryptoWipingAlloc()
{
    if (CRYPTO_set_mem_functions(pvCryptoMalloc, pvCryptoRealloc, vCryptoFree) != 1) {
        vKivoErr("cannot install libcrypto's wiping memory functions (libcrypto was used before)");
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}
