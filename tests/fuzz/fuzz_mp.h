// The integer facility's side of the fuzz targets' differentials.
#ifndef KIVO_FUZZ_MP_H
#define KIVO_FUZZ_MP_H

#include <cstdint>
#include <cstring>

#include "bignum/mpi.h"

// The integer facility's side of the fuzz targets' differentials.
namespace kf {

// base^65537 mod n by the integer facility, big-endian into out; false if it
// cannot be computed.
inline bool mp_power(const std::uint8_t *base, const std::uint8_t *n, std::uint8_t *out)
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

}  // namespace kf

#endif
