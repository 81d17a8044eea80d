#ifndef KIVO_MPI_H
#define KIVO_MPI_H

#include <cstdint>

// Signed multiple-precision integers: sign and magnitude, 16-bit digits least
// significant first, 32-bit intermediate words. Every digit array is wiped
// before it is released. Nothing here prints.

typedef std::uint16_t mp_digit;
typedef std::uint32_t mp_word;

struct mp_integer {
    std::uint8_t sign;        // 0 = zero or positive, 1 = negative
    std::uint32_t capacity;   // digits allocated
    std::uint32_t used;       // digits in use
    mp_digit *digits;         // least significant digit first
};

constexpr std::int32_t MP_ERR_NONE = 0;
constexpr std::int32_t MP_ERR_FALSE = -1;
constexpr std::int32_t MP_ERR_MEMORY = -2;
constexpr std::int32_t MP_ERR_RANGE = -3;
constexpr std::int32_t MP_ERR_INPUT = -4;
constexpr std::int32_t MP_ERR_UNDEFINED = -5;

std::int32_t mp_init(mp_integer *a);
std::int32_t mp_init_size(mp_integer *a, std::uint32_t prec);
std::int32_t mp_init_copy(mp_integer *a, const mp_integer *from);
void mp_clear(mp_integer *a);
std::int32_t mp_copy(const mp_integer *from, mp_integer *to);
void mp_zero(mp_integer *a);
void mp_set(mp_integer *a, mp_digit d);
std::int32_t mp_read_unsigned_bin(mp_integer *a, const std::uint8_t *buf, std::int32_t len);
std::int32_t mp_unsigned_bin_size(const mp_integer *a);
std::int32_t mp_to_unsigned_bin(const mp_integer *a, std::uint8_t *buf);
std::int32_t mp_cmp(const mp_integer *a, const mp_integer *b);
std::int32_t mp_cmp_z(const mp_integer *a);
std::uint32_t mp_get_prec(void);
std::uint32_t mp_set_prec(std::uint32_t prec);
const char *mp_strerror(std::int32_t ec);

// Arithmetic. Result records may be the same as operands.
std::int32_t mp_add(const mp_integer *a, const mp_integer *b, mp_integer *c);
std::int32_t mp_sub(const mp_integer *a, const mp_integer *b, mp_integer *c);
// c = a * b; c keeps its value on failure.
std::int32_t mp_mul(const mp_integer *a, const mp_integer *b, mp_integer *c);
std::int32_t mp_div(const mp_integer *a, const mp_integer *b, mp_integer *q, mp_integer *r);
std::int32_t mp_mod(const mp_integer *a, const mp_integer *m, mp_integer *c);
std::int32_t mp_exptmod(const mp_integer *a, const mp_integer *b, const mp_integer *m, mp_integer *c);

#endif
