#ifndef KIVO_SECURE_WIPE_H
#define KIVO_SECURE_WIPE_H

#include <cstddef>
#include <cstdint>

// Zero a buffer that held key material or intermediate values before it is
// released or goes out of scope. The writes go through a volatile pointer so
// the optimiser cannot drop them as dead stores.
inline void secure_wipe(void *buf, std::size_t len)
{
    volatile std::uint8_t *p = static_cast<volatile std::uint8_t *>(buf);
    while (len-- > 0U) {
        *p++ = 0U;
    }
}

#endif
