// The device-style verifier: EMSA-PSS decoding and the fixed-width public operation with exponent 65537.
#include "crypto/rsa.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/rsa2048.h"
#include "common/byte_order.h"
#include "common/secure_wipe.h"
#include "crypto/rsa_pss.h"
#include "crypto/sha256.h"

// The device-style check of a signature: EMSA-PSS verification, and the
// public operation on arrays of 32-bit words, least significant word first,
// on the stack. Products of two words and quotients of two words by one are
// built from 16-bit halves, so no type wider than 32 bits is needed, as on
// the 32-bit device that runs the same check.

namespace {

constexpr std::uint32_t WORDS = KIVO_RSA_BYTES / 4U;   // operand and modulus size
constexpr std::uint32_t WIDE_WORDS = 128U;   // product, quotient and remainder size
constexpr std::uint32_t HALF_BASE = 0x10000U;
constexpr std::uint32_t HALF_MASK = 0xFFFFU;

static_assert(WIDE_WORDS == 2U * WORDS, "a product needs twice the words of its factors");

// Two-word product x * y: 16-bit factors, 32-bit partial products.
inline void word_product(std::uint32_t *lo, std::uint32_t *hi, std::uint32_t x, std::uint32_t y)
{
    const std::uint32_t x0 = x & HALF_MASK;
    const std::uint32_t x1 = x >> 16;
    const std::uint32_t y0 = y & HALF_MASK;
    const std::uint32_t y1 = y >> 16;

    const std::uint32_t cross = x0 * y1;
    const std::uint32_t middle = cross + x1 * y0;
    const std::uint32_t middle_carry = (middle < cross) ? 1U : 0U;
    const std::uint32_t middle_low = middle << 16;
    const std::uint32_t low = x0 * y0 + middle_low;
    const std::uint32_t low_carry = (low < middle_low) ? 1U : 0U;

    *lo = low;
    *hi = x1 * y1 + (middle >> 16) + (middle_carry << 16) + low_carry;
}

// (ahi, alo) > (bhi, blo) for two-word values.
inline bool two_word_greater(std::uint32_t ahi, std::uint32_t alo, std::uint32_t bhi, std::uint32_t blo)
{
    return (ahi > bhi) || ((ahi == bhi) && (alo > blo));
}

// Significant words of a: the count up to and including the top non-zero word.
std::uint32_t significant_words(const std::uint32_t *a, std::uint32_t n)
{
    while ((n > 0U) && (a[n - 1U] == 0U)) {
        --n;
    }
    return n;
}

// Leading zero bits of a non-zero word.
std::uint32_t leading_zeros(std::uint32_t x)
{
    std::uint32_t count = 0U;
    while ((x & 0x80000000U) == 0U) {
        x <<= 1;
        ++count;
    }
    return count;
}

// 64 words from a 256-byte string, least significant byte and word first.
void read_words(std::uint32_t w[WORDS], const std::uint8_t *bytes)
{
    for (std::uint32_t i = 0U; i < WORDS; ++i) {
        w[i] = load_le32(bytes + 4U * i);
    }
}

// The low 64 words of w as 256 bytes, least significant byte and word first.
void write_words(std::uint8_t *bytes, const std::uint32_t *w)
{
    for (std::uint32_t i = 0U; i < WORDS; ++i) {
        store_le32(bytes + 4U * i, w[i]);
    }
}

// One half-word round of the two-word division: divides the three half-words
// (*w, next) by the normalised divisor (v1, v0), where *w is below the
// divisor. Leaves the remainder in *w and returns the quotient half-word.
std::uint32_t divide_half_round(std::uint32_t *w, std::uint32_t next, std::uint32_t v1, std::uint32_t v0)
{
    // Estimate from the top: at most two too large, and the test below
    // removes every estimate that is two too large.
    std::uint32_t qhat = *w / v1;
    std::uint32_t rhat = *w - qhat * v1;
    if ((qhat >= HALF_BASE) || (qhat * v0 > (rhat << 16) + next)) {
        --qhat;
        rhat += v1;
        if ((rhat < HALF_BASE) && ((qhat >= HALF_BASE) || (qhat * v0 > (rhat << 16) + next))) {
            --qhat;
        }
    }

    // Subtract qhat * (v1, v0) from the half-words (d2, d1, d0).
    std::uint32_t d0 = next;
    std::uint32_t d1 = *w & HALF_MASK;
    const std::uint32_t d2 = *w >> 16;

    std::uint32_t product = qhat * v0;
    std::uint32_t part = product & HALF_MASK;
    std::uint32_t borrow = product >> 16;
    if (d0 < part) {
        ++borrow;
    }
    d0 = (d0 - part) & HALF_MASK;

    product = qhat * v1;
    part = (product & HALF_MASK) + borrow;
    borrow = (product >> 16) + (part >> 16);
    part &= HALF_MASK;
    if (d1 < part) {
        ++borrow;
    }
    d1 = (d1 - part) & HALF_MASK;

    if (borrow > d2) {
        // One too large: add the divisor back, dropping the carry out of the
        // top. With a divisor of only two half-words the test above already
        // compares against the whole divisor, so this is a safeguard.
        --qhat;
        d0 += v0;
        d1 += v1 + (d0 >> 16);
        d0 &= HALF_MASK;
        d1 &= HALF_MASK;
    }
    *w = (d1 << 16) | d0;
    return qhat;
}

void clear_words(std::uint32_t *a, std::uint32_t n)
{
    for (std::uint32_t i = 0U; i < n; ++i) {
        a[i] = 0U;
    }
}

void copy_words(std::uint32_t *a, const std::uint32_t *b, std::uint32_t n)
{
    for (std::uint32_t i = 0U; i < n; ++i) {
        a[i] = b[i];
    }
}

// Short division of the 128-word u by one non-zero word, normalised so
// that spDivide sees a divisor with its top bit set.
void divide_by_word(std::uint32_t q[WIDE_WORDS], std::uint32_t r[WIDE_WORDS], const std::uint32_t u[WIDE_WORDS],
                    std::uint32_t v)
{
    const std::uint32_t s = leading_zeros(v);
    const std::uint32_t divisor = v << s;
    std::uint32_t rem = mpShiftLeft(q, u, s, WIDE_WORDS);
    for (std::uint32_t j = WIDE_WORDS; j > 0U; --j) {
        const std::uint32_t pair[2] = {q[j - 1U], rem};
        (void)spDivide(&q[j - 1U], &rem, pair, divisor);
    }
    r[0] = rem >> s;
}

// The cases that need no long division, for a divisor of n >= 2 words and a
// dividend m words longer: u shorter than v (quotient 0, remainder u), or of
// the same length and equal (quotient 1) or smaller. Fills q and r and
// returns false for those; true when the division loop must run.
bool divide_needs_loop(std::uint32_t q[WIDE_WORDS], std::uint32_t r[WIDE_WORDS], const std::uint32_t u[WIDE_WORDS],
                       const std::uint32_t v[WORDS], std::uint32_t n, std::int32_t m)
{
    if (m < 0) {
        copy_words(r, u, WIDE_WORDS);
        return false;
    }
    if (m > 0) {
        return true;
    }
    std::uint32_t i = n;
    while ((i > 0U) && (u[i - 1U] == v[i - 1U])) {
        --i;
    }
    if (i == 0U) {
        q[0] = 1U;
        return false;
    }
    if (u[i - 1U] < v[i - 1U]) {
        copy_words(r, u, WIDE_WORDS);
        return false;
    }
    return true;
}

// The quotient word for the n + 1 dividend words (top, w[n-1] .. w[0]) and
// the normalised divisor v of n words (Knuth, vol. 2, 4.3.1, algorithm D,
// steps D3). With the divisor's top bit set, the estimate from the top two
// dividend words and v's top word is never too small and at most two too
// large; the test against v's second word removes every estimate that is
// two too large and most that are one too large, so the result is the
// quotient word or one above it, which the add-back step corrects.
std::uint32_t estimate_quotient_word(const std::uint32_t *w, std::uint32_t top, const std::uint32_t *v,
                                     std::uint32_t n)
{
    const std::uint32_t vtop = v[n - 1U];
    const std::uint32_t vnext = v[n - 2U];
    std::uint32_t qhat = 0U;
    std::uint32_t rhat = 0U;
    bool test = true;
    const std::uint32_t pair[2] = {w[n - 1U], top};
    if (spDivide(&qhat, &rhat, pair, vtop) != 0U) {
        // The two-word quotient overflows a word: start from the largest word.
        qhat = 0xFFFFFFFFU;
        rhat = w[n - 1U] + vtop;
        test = (rhat >= vtop);
    }
    if ((qhat != 0U) && test) {
        std::uint32_t plo = 0U;
        std::uint32_t phi = 0U;
        word_product(&plo, &phi, qhat, vnext);
        if (two_word_greater(phi, plo, rhat, w[n - 2U])) {
            --qhat;
            rhat += vtop;
            if (rhat >= vtop) {
                word_product(&plo, &phi, qhat, vnext);
                if (two_word_greater(phi, plo, rhat, w[n - 2U])) {
                    --qhat;
                }
            }
        }
    }
    return qhat;
}

// w[0 .. n-1] -= qhat * v; returns what is left of the top word after the
// final borrow, non-zero exactly when qhat was one too large.
std::uint32_t multiply_subtract(std::uint32_t *w, std::uint32_t top, const std::uint32_t *v, std::uint32_t n,
                                std::uint32_t qhat)
{
    if (qhat == 0U) {
        return top;
    }
    std::uint32_t borrow = 0U;
    for (std::uint32_t i = 0U; i < n; ++i) {
        std::uint32_t plo = 0U;
        std::uint32_t phi = 0U;
        word_product(&plo, &phi, qhat, v[i]);
        const std::uint32_t word = w[i];
        const std::uint32_t diff = word - plo;
        const std::uint32_t b1 = (diff > word) ? 1U : 0U;
        const std::uint32_t result = diff - borrow;
        const std::uint32_t b2 = (result > diff) ? 1U : 0U;
        w[i] = result;
        borrow = phi + b1 + b2;
    }
    return top - borrow;
}

// w[0 .. n-1] += v after an estimate one too large; the carry out of the top
// cancels the borrow the subtraction left.
void add_back(std::uint32_t *w, const std::uint32_t *v, std::uint32_t n)
{
    std::uint32_t carry = 0U;
    for (std::uint32_t i = 0U; i < n; ++i) {
        const std::uint32_t sum = w[i] + v[i];
        const std::uint32_t c1 = (sum < v[i]) ? 1U : 0U;
        const std::uint32_t total = sum + carry;
        const std::uint32_t c2 = (total < carry) ? 1U : 0U;
        w[i] = total;
        carry = c1 + c2;
    }
}

// The working buffers of one verification, em_len bytes each.
struct pss_work {
    std::uint8_t *db;     // data block, unmasked in place
    std::uint8_t *mask;   // MGF1 output, then M' prefix and H'
    std::uint8_t *hash;   // H as found in the encoded message
};

// The checks on an encoded message whose lengths fit; returns the result code.
std::int32_t pss_check(const std::uint8_t *digest, std::uint32_t digest_len, const std::uint8_t *em,
                       std::uint32_t em_len, std::uint32_t salt_len, std::uint8_t top_mask,
                       const pss_work *work, std::int32_t *verified)
{
    std::uint8_t *const db = work->db;
    std::uint8_t *const mask = work->mask;
    std::uint8_t *const hash = work->hash;
    const std::uint32_t db_len = em_len - SHA256_DIGEST_BYTES - 1U;

    if (em[em_len - 1U] != PSS_TRAILER) {
        std::puts("Error: fail to check 0xBC for pkcs_1_pss_decode_sha256 operation");
        return -4;
    }
    std::memcpy(db, em, db_len);
    std::memcpy(hash, em + db_len, SHA256_DIGEST_BYTES);
    if ((em[0] & static_cast<std::uint8_t>(~top_mask)) != 0U) {
        std::puts("Error: fail to check MSB for pkcs_1_pss_decode_sha256 operation");
        return -5;
    }

    std::int32_t ret = pkcs_1_mgf1_sha256(hash, SHA256_DIGEST_BYTES, mask, db_len);
    if (ret != 0) {
        std::puts("Error: fail to perform mgf1 for pkcs_1_pss_decode_sha256 operation");
        return ret;
    }
    for (std::uint32_t i = 0U; i < db_len; ++i) {
        db[i] ^= mask[i];
    }
    db[0] &= top_mask;

    const std::uint32_t ps_len = em_len - salt_len - PSS_OVERHEAD_BYTES;
    for (std::uint32_t i = 0U; i < ps_len; ++i) {
        if (db[i] != 0U) {
            std::puts("Error: fail to 0x00 and 0x01 in BD for pkcs_1_pss_encode_sha256 operation");
            return -6;
        }
    }
    if (db[ps_len] != PSS_SEPARATOR) {
        std::puts("Error: fail to 0x01 in BD for pkcs_1_pss_encode_sha256 operation");
        return -7;
    }
    const std::uint8_t *salt = db + ps_len + 1U;

    // H' = SHA-256(eight zero bytes || digest || salt), into the mask buffer.
    PssHashStep step = PSS_HASH_OK;
    ret = pss_hash_mprime(digest, digest_len, salt, salt_len, mask, &step);
    if (ret != 0) {
        return ret;
    }

    if (std::memcmp(mask, hash, SHA256_DIGEST_BYTES) == 0) {
        *verified = 1;
    }
    return 0;
}

}  // namespace

std::int32_t pkcs_1_pss_decode_sha256(const std::uint8_t *digest, std::uint32_t digest_len,
                                      const std::uint8_t *em, std::uint32_t em_len,
                                      std::uint32_t salt_len, std::uint32_t mod_bits,
                                      std::int32_t *verified)
{
    if ((digest == nullptr) || (verified == nullptr)) {
        std::puts("Error: wrong input parameter for pkcs_1_pss_decode_sha256 operation");
        return -1;
    }
    *verified = 0;

    // The first comparison catches a salt length so large that adding the
    // overhead wraps around.
    const std::uint32_t mod_len = pss_encoded_len(mod_bits);
    if ((mod_len < salt_len) || (mod_len < salt_len + PSS_OVERHEAD_BYTES) || (em_len != mod_len)) {
        std::printf("Error: wrong input parameter length (m = %d, h = %d, s = %d, sig = %d) for "
                    "pkcs_1_pss_decode_sha256 operation\n",
                    static_cast<int>(mod_len), static_cast<int>(SHA256_DIGEST_BYTES), static_cast<int>(salt_len),
                    static_cast<int>(em_len));
        return -2;
    }

    pss_work work;
    work.db = static_cast<std::uint8_t *>(std::malloc(em_len));
    work.mask = static_cast<std::uint8_t *>(std::malloc(em_len));
    work.hash = static_cast<std::uint8_t *>(std::malloc(em_len));
    std::int32_t ret = -3;
    if ((work.db == nullptr) || (work.mask == nullptr) || (work.hash == nullptr)) {
        std::puts("Error: fail to allocate memory for pkcs_1_pss_decode_sha256 operation");
    } else {
        ret = pss_check(digest, digest_len, em, em_len, salt_len, pss_top_mask(em_len, mod_bits), &work,
                        verified);
    }
    wipe_free(work.db, em_len);
    wipe_free(work.mask, em_len);
    wipe_free(work.hash, em_len);
    return ret;
}

std::int32_t spMultiply(std::uint32_t p[2], std::uint32_t x, std::uint32_t y)
{
    word_product(&p[0], &p[1], x, y);
    return 0;
}

std::uint32_t spDivide(std::uint32_t *q, std::uint32_t *r, const std::uint32_t u[2], std::uint32_t v)
{
    const std::uint32_t v1 = v >> 16;
    const std::uint32_t v0 = v & HALF_MASK;

    // Quotient bit 32: u[1] is below 2v since the top bit of v is set.
    std::uint32_t w = u[1];
    std::uint32_t q2 = 0U;
    if (((w >> 16) >= v1) && (w >= v)) {
        w -= v;
        q2 = 1U;
    }

    const std::uint32_t q1 = divide_half_round(&w, u[0] >> 16, v1, v0);
    const std::uint32_t q0 = divide_half_round(&w, u[0] & HALF_MASK, v1, v0);
    *q = (q1 << 16) | q0;
    *r = w;
    return q2;
}

std::uint32_t mpShiftLeft(std::uint32_t *a, const std::uint32_t *b, std::uint32_t shift, std::uint32_t n)
{
    if (shift >= 32U) {
        // Whole words first, top down so that a may be b.
        const std::uint32_t words = shift / 32U;
        for (std::uint32_t i = n; i > 0U; --i) {
            a[i - 1U] = (i - 1U >= words) ? b[i - 1U - words] : 0U;
        }
        return mpShiftLeft(a, a, shift % 32U, n);
    }
    std::uint32_t carry = 0U;
    for (std::uint32_t i = 0U; i < n; ++i) {
        const std::uint32_t word = b[i];
        if (shift == 0U) {
            a[i] = word;
        } else {
            a[i] = (word << shift) | carry;
            carry = word >> (32U - shift);
        }
    }
    return carry;
}

std::uint32_t mpShiftRight(std::uint32_t *a, const std::uint32_t *b, std::uint32_t shift, std::uint32_t n)
{
    if (shift >= 32U) {
        // Whole words first, bottom up so that a may be b.
        const std::uint32_t words = shift / 32U;
        for (std::uint32_t i = 0U; i < n; ++i) {
            a[i] = (words < n - i) ? b[i + words] : 0U;
        }
        return mpShiftRight(a, a, shift % 32U, n);
    }
    std::uint32_t carry = 0U;
    for (std::uint32_t i = n; i > 0U; --i) {
        const std::uint32_t word = b[i - 1U];
        if (shift == 0U) {
            a[i - 1U] = word;
        } else {
            a[i - 1U] = (word >> shift) | carry;
            carry = word << (32U - shift);
        }
    }
    return carry;
}

std::int32_t mpMultiply(std::uint32_t w[128], const std::uint32_t u[64], const std::uint32_t v[64])
{
    clear_words(w, WIDE_WORDS);
    for (std::uint32_t j = 0U; j < WORDS; ++j) {
        if (v[j] == 0U) {
            w[j + WORDS] = 0U;
            continue;
        }
        std::uint32_t k = 0U;
        for (std::uint32_t i = 0U; i < WORDS; ++i) {
            std::uint32_t lo = 0U;
            std::uint32_t hi = 0U;
            word_product(&lo, &hi, u[i], v[j]);
            lo += k;
            if (lo < k) {
                ++hi;
            }
            lo += w[i + j];
            if (lo < w[i + j]) {
                ++hi;
            }
            w[i + j] = lo;
            k = hi;
        }
        w[j + WORDS] = k;
    }
    return 0;
}

std::int32_t mpDivide(std::uint32_t q[128], std::uint32_t r[128], const std::uint32_t u[128],
                      std::uint32_t v[64])
{
    clear_words(q, WIDE_WORDS);
    clear_words(r, WIDE_WORDS);

    const std::uint32_t n = significant_words(v, WORDS);
    if (n == 0U) {
        return -1;
    }
    if (n == 1U) {
        divide_by_word(q, r, u, v[0]);
        return 0;
    }
    const std::int32_t m = static_cast<std::int32_t>(significant_words(u, WIDE_WORDS)) -
                           static_cast<std::int32_t>(n);
    if (!divide_needs_loop(q, r, u, v, n, m)) {
        return 0;
    }

    // Normalise so that the divisor's top word has its top bit set; the
    // dividend's extra top word is kept in top.
    const std::uint32_t um = static_cast<std::uint32_t>(m);
    const std::uint32_t s = leading_zeros(v[n - 1U]);
    (void)mpShiftLeft(v, v, s, n);
    std::uint32_t top = mpShiftLeft(r, u, s, n + um);

    for (std::uint32_t jj = um + 1U; jj > 0U; --jj) {
        const std::uint32_t j = jj - 1U;
        std::uint32_t *window = r + j;
        const std::uint32_t qhat = estimate_quotient_word(window, top, v, n);
        q[j] = qhat;
        if (multiply_subtract(window, top, v, n, qhat) != 0U) {
            q[j] = qhat - 1U;
            add_back(window, v, n);
        }
        top = window[n - 1U];
    }

    // Undo the normalisation: the remainder and the caller's divisor.
    clear_words(r + n, um);
    (void)mpShiftRight(r, r, s, n);
    (void)mpShiftRight(v, v, s, n);
    return 0;
}

std::int32_t RSADecryption65537(const std::uint8_t *input, const std::uint8_t *modulus,
                                std::uint8_t *output)
{
    std::uint32_t base[WORDS];
    std::uint32_t mod[WORDS];
    std::uint32_t value[WORDS];
    std::uint32_t product[WIDE_WORDS];
    std::uint32_t quotient[WIDE_WORDS];
    std::uint32_t remainder[WIDE_WORDS];

    read_words(base, input);
    read_words(mod, modulus);

    static_assert(KIVO_RSA_PUBLIC_EXPONENT == (1U << 16U) + 1U, "the exponent this ladder computes");
    // 65537 = 2^16 + 1: sixteen squarings, then one multiplication by the
    // input. The input is not reduced first; the first division does that.
    // A zero modulus leaves every remainder zero. The running value is the
    // low words of each remainder.
    (void)mpMultiply(product, base, base);
    (void)mpDivide(quotient, remainder, product, mod);
    for (std::uint32_t round = 0U; round < 15U; ++round) {
        copy_words(value, remainder, WORDS);
        (void)mpMultiply(product, value, value);
        (void)mpDivide(quotient, remainder, product, mod);
    }
    copy_words(value, remainder, WORDS);
    (void)mpMultiply(product, value, base);
    (void)mpDivide(quotient, remainder, product, mod);

    write_words(output, remainder);
    return 0;
}
