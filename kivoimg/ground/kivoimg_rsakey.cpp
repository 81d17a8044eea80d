// The acceptance rule on a key's numbers: leading zeros dropped, the
// modulus's bits counted, the exponent read as far as 64 bits.

#include "kivoimg/ground/kivoimg_rsakey.h"

#include <cstring>

KivoKeyFit eKivoCheckRsaKey(const std::uint8_t *n, std::size_t n_len, const std::uint8_t *e, std::size_t e_len,
                            KivoKeyCheck *found, std::uint8_t *n_out)
{
    // A null e gets the device's own exponent, so the steps below need no special case and found
    // is filled in as usual.
    if (e == nullptr) {
        e = KIVO_E_BYTES;
        e_len = sizeof KIVO_E_BYTES;
    }
    // A modulus of 257 bytes with a zero in front becomes 256 bytes here; one of zeros alone ends
    // with n_len 0 and n_bits 0.
    while (n_len > 0U && n[0] == 0U) {
        n++;
        n_len--;
    }
    while (e_len > 0U && e[0] == 0U) {
        e++;
        e_len--;
    }
    found->n_bits = 0U;
    if (n_len > 0U) {
        // Eight bits for each byte after the top one, then the top byte's own: 255 * 8 + 8 = 2048
        // for a top byte of 0x80, but 2047 for 0x7f.
        found->n_bits = static_cast<std::uint32_t>(n_len - 1U) * 8U;
        for (std::uint32_t top = n[0]; top != 0U; top >>= 1U) {
            found->n_bits++;
        }
    }
    found->e_bytes = static_cast<std::uint32_t>(e_len);
    found->e = 0U;
    // Stops at eight bytes, all that found->e can hold; a longer exponent is refused below by its
    // length.
    for (std::size_t i = 0U; i < e_len && i < 8U; i++) {
        found->e = (found->e << 8U) | e[i];
    }
    if (found->n_bits != KIVO_RSA_BITS) {
        return KIVO_KEY_NOT_2048;
    }
    if (e_len > 8U || found->e != KIVO_RSA_PUBLIC_EXPONENT) {
        return KIVO_KEY_NOT_65537;
    }
    // 2048 bits without leading zeros are exactly 256 bytes. memmove, because n may now point a
    // byte or more into n_out's own buffer.
    std::memmove(n_out, n, KIVO_RSA_BYTES);
    return KIVO_KEY_ACCEPTED;
}
