// The fixed-width public operation against the multiple-precision
// exponentiation with the exponent 65537, on arbitrary operands. Input: the
// modulus (256 bytes, big-endian), then the value (256 bytes); short inputs
// are padded with zero bytes.

#include <cstring>

#include "bignum/mpi.h"
#include "crypto/rsa.h"
#include "fuzz_util.h"

namespace {

void reverse256(std::uint8_t *dst, const std::uint8_t *src)
{
    for (int i = 0; i < 256; i++) {
        dst[i] = src[255 - i];
    }
}

// base^65537 mod n by the integer facility, big-endian into out; false if it
// cannot be computed.
bool mp_power(const std::uint8_t *base, const std::uint8_t *n, std::uint8_t *out)
{
    mp_integer a, e, m;
    if (mp_init(&a) != MP_ERR_NONE) {
        return false;
    }
    bool ok = false;
    if (mp_init(&e) == MP_ERR_NONE) {
        if (mp_init(&m) == MP_ERR_NONE) {
            const std::uint8_t e_bytes[3] = {0x01, 0x00, 0x01};
            ok = mp_read_unsigned_bin(&a, base, 256) == MP_ERR_NONE &&
                 mp_read_unsigned_bin(&e, e_bytes, 3) == MP_ERR_NONE &&
                 mp_read_unsigned_bin(&m, n, 256) == MP_ERR_NONE && mp_exptmod(&a, &e, &m, &a) == MP_ERR_NONE;
            if (ok) {
                const std::int32_t len = mp_unsigned_bin_size(&a);
                std::memset(out, 0, 256);
                ok = len <= 256 && mp_to_unsigned_bin(&a, out + (256 - len)) == MP_ERR_NONE;
            }
            mp_clear(&m);
        }
        mp_clear(&e);
    }
    mp_clear(&a);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::uint8_t n[256] = {};
    std::uint8_t base[256] = {};
    std::memcpy(n, data, size < 256U ? size : 256U);
    if (size > 256U) {
        std::memcpy(base, data + 256, size - 256U < 256U ? size - 256U : 256U);
    }
    bool zero = true;
    for (std::uint8_t b : n) {
        zero = zero && b == 0U;
    }
    if (zero) {
        return 0;  // no modulus: the fixed-width operation gives 0, the integers refuse
    }
    std::uint8_t rev_base[256], rev_n[256], rev_out[256], fixed[256], multi[256];
    reverse256(rev_base, base);
    reverse256(rev_n, n);
    (void)RSADecryption65537(rev_base, rev_n, rev_out);
    reverse256(fixed, rev_out);
    // The modulus array is restored after the call.
    std::uint8_t n_after[256];
    reverse256(n_after, rev_n);
    if (std::memcmp(n_after, n, 256) != 0) {
        std::abort();
    }
    if (!mp_power(base, n, multi) || std::memcmp(fixed, multi, 256) != 0) {
        std::abort();
    }
    return 0;
}
