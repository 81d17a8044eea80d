// Integer records: creation, copy, release, zero and one-digit values.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"
#include "common/secure_wipe.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Manages the digit arrays behind integer records: they come zeroed from the heap, are copied
// between records, and are wiped over their capacity on release. A live record has a digit array,
// while a released one has a null array and zero lengths, which missing detects. The init
// functions overwrite a record without freeing its old array, so they suit fresh or cleared
// records; mp_copy reuses or replaces the target's array.
mp_digit *alloc_digits(std::uint32_t count)
{
    return static_cast<mp_digit *>(std::calloc(count, sizeof(mp_digit)));
}

// Every digit array is wiped over its whole capacity before it is released.
void free_digits(mp_digit *dp, std::uint32_t capacity)
{
    wipe_free(dp, static_cast<std::size_t>(capacity) * sizeof(mp_digit));
}

std::int32_t mp_init(mp_integer *a)
{
    return mp_init_size(a, mp_get_prec());
}

std::int32_t mp_init_size(mp_integer *a, std::uint32_t prec)
{
    if (a == nullptr || prec == 0U) {
        return MP_ERR_INPUT;
    }
    mp_digit *dp = alloc_digits(prec);
    if (dp == nullptr) {
        // Leave a released record behind, so that mp_clear on it is harmless.
        a->sign = 0U;
        a->capacity = 0U;
        a->used = 0U;
        a->digits = nullptr;
        return MP_ERR_MEMORY;
    }
    a->sign = 0U;
    a->capacity = prec;
    // One digit in use over a zeroed array is the value 0, the form is_zero tests for.
    a->used = 1U;
    a->digits = dp;
    return MP_ERR_NONE;
}

std::int32_t mp_init_copy(mp_integer *a, const mp_integer *from)
{
    if (a == nullptr || missing(from)) {
        return MP_ERR_INPUT;
    }
    if (a == from) {
        return MP_ERR_NONE;
    }
    mp_digit *dp = alloc_digits(from->used);
    if (dp == nullptr) {
        a->sign = 0U;
        a->capacity = 0U;
        a->used = 0U;
        a->digits = nullptr;
        return MP_ERR_MEMORY;
    }
    std::memcpy(dp, from->digits, static_cast<std::size_t>(from->used) * sizeof(mp_digit));
    a->sign = from->sign;
    // The copy gets no spare room: 3 digits in use give capacity 3, whatever the source's
    // capacity.
    a->capacity = from->used;
    a->used = from->used;
    a->digits = dp;
    return MP_ERR_NONE;
}

void mp_clear(mp_integer *a)
{
    if (a == nullptr) {
        return;
    }
    // Must come before the resets, since the capacity gives the length to wipe.
    free_digits(a->digits, a->capacity);
    a->digits = nullptr;
    a->used = 0U;
    a->capacity = 0U;
}

std::int32_t mp_copy(const mp_integer *from, mp_integer *to)
{
    if (missing(from) || to == nullptr) {
        return MP_ERR_INPUT;
    }
    if (from == to) {
        return MP_ERR_NONE;
    }
    const std::size_t n = from->used;
    if (to->digits != nullptr && to->capacity >= from->used) {
        // Clears what a longer old value left: with capacity 8 and 3 digits copied, digits 3 to 7
        // become zero.
        std::memset(to->digits + n, 0, (to->capacity - n) * sizeof(mp_digit));
        std::memcpy(to->digits, from->digits, n * sizeof(mp_digit));
    } else {
        mp_digit *dp = alloc_digits(from->used);
        if (dp == nullptr) {
            return MP_ERR_MEMORY;
        }
        std::memcpy(dp, from->digits, n * sizeof(mp_digit));
        // Released only once the new array is filled, so a failed allocation leaves the target
        // unchanged.
        free_digits(to->digits, to->capacity);
        to->digits = dp;
        to->capacity = from->used;
    }
    to->used = from->used;
    to->sign = from->sign;
    return MP_ERR_NONE;
}

void mp_zero(mp_integer *a)
{
    if (missing(a)) {
        return;
    }
    std::memset(a->digits, 0, static_cast<std::size_t>(a->capacity) * sizeof(mp_digit));
    a->used = 1U;
    a->sign = 0U;
}

void mp_set(mp_integer *a, mp_digit d)
{
    if (missing(a)) {
        return;
    }
    // Resets sign and length too, so the result is exactly d, even for 0.
    mp_zero(a);
    a->digits[0] = d;
}
