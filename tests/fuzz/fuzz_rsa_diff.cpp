// The fixed-width public operation against the multiple-precision
// exponentiation with the exponent 65537, on arbitrary operands. Input: the
// modulus (256 bytes, big-endian), then the value (256 bytes); short inputs
// are padded with zero bytes.

#include <cstring>

#include "bignum/mpi.h"
#include "crypto/rsa.h"
#include "fuzz_mp.h"
#include "fuzz_util.h"

namespace {

void reverse256(std::uint8_t *dst, const std::uint8_t *src)
{
    for (int i = 0; i < 256; i++) {
        dst[i] = src[255 - i];
    }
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
    if (!kf::mp_power(base, n, multi) || std::memcmp(fixed, multi, 256) != 0) {
        std::abort();
    }
    return 0;
}
