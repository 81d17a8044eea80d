#ifndef KIVO_MPI_INTERNAL_H
#define KIVO_MPI_INTERNAL_H

#include "bignum/mpi.h"

#include <cstdint>

// Internal operations of the integer facility, declared here so that the
// tests can reach them. Everything acts on magnitudes unless stated; shift
// counts are in digits (lshd/rshd) or bits (the _2d helpers).

// Largest modulus (in digits) that Barrett reduction and mp_exptmod accept:
// the truncation width 16 * (k + 1) bits must stay below 65536.
constexpr std::uint32_t MP_MAX_MODULUS_DIGITS = 4094U;

// x = x mod m for 0 <= x < b^(2k), with mu = floor(b^(2k) / m), k = used(m).
std::int32_t s_mp_reduce(mp_integer *x, const mp_integer *m, const mp_integer *mu);
// a = |a| * |b|, sign 0; a keeps its old value on failure.
std::int32_t s_mp_mul(mp_integer *a, const mp_integer *b);
// a = a^2, sign 0; a keeps its old value on failure.
std::int32_t s_mp_sqr(mp_integer *a);
// a = |a| / |b|, b = |a| mod |b|, both sign 0.
std::int32_t s_mp_div(mp_integer *a, mp_integer *b);
// |a| = |a| - |b|; MP_ERR_RANGE when |b| > |a|.
std::int32_t s_mp_sub(mp_integer *a, const mp_integer *b);
// e when |b| = 2^e, else -1.
std::int32_t s_mp_ispow2(const mp_integer *b);

std::int32_t s_mp_grow(mp_integer *a, std::uint32_t n);
std::int32_t s_mp_lshd(mp_integer *a, std::uint32_t n);
void s_mp_rshd(mp_integer *a, std::uint32_t n);
std::int32_t s_mp_mul_2d(mp_integer *a, std::uint32_t d);
void s_mp_div_2d(mp_integer *a, std::uint32_t d);
void s_mp_mod_2d(mp_integer *a, std::uint32_t d);
std::int32_t s_mp_add_d(mp_integer *a, mp_digit d);
std::int32_t s_mp_mul_d(mp_integer *a, mp_digit d);

#endif
