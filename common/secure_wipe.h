// Wiping that the optimiser cannot remove, and wipe-then-free.
#ifndef KIVO_SECURE_WIPE_H
#define KIVO_SECURE_WIPE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// memset called through a volatile function pointer: the compiler cannot
// know at the call which function runs, so it cannot drop the call as a dead
// store, and the fill still runs at memset's full speed (the wipe of every
// released digit array is on the exponentiation's hot path).
inline void *(*volatile const kivo_wipe_memset)(void *, int, std::size_t) = std::memset;

// Zero a buffer that held key material or intermediate values before it is
// released or goes out of scope.
inline void secure_wipe(void *buf, std::size_t len)
{
    if (buf != nullptr && len != 0U) {
        (void)kivo_wipe_memset(buf, 0, len);
    }
}

// Wipe len bytes of a heap block, then release it. Null is allowed.
inline void wipe_free(void *buf, std::size_t len)
{
    if (buf != nullptr) {
        secure_wipe(buf, len);
        std::free(buf);
    }
}

#endif
