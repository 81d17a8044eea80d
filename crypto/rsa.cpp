#include "crypto/rsa.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/rsa2048.h"
#include "crypto/byte_order.h"
#include "crypto/secure_wipe.h"
#include "crypto/sha256.h"

// The device-style check of a signature: EMSA-PSS verification, and the
// public operation on arrays of 32-bit words, least significant word first,
// on the stack. Products of two words and quotients of two words by one are
// built from 16-bit halves, so no type wider than 32 bits is needed, as on
// the 32-bit device that runs the same check.

namespace {

constexpr std::uint32_t kWords = 64U;        // operand and modulus size
constexpr std::uint32_t kWideWords = 128U;   // product, quotient and remainder size
constexpr std::uint32_t kHalfBase = 0x10000U;
constexpr std::uint32_t kHalfMask = 0xFFFFU;

static_assert(kWideWords == 2U * kWords, "a product needs twice the words of its factors");

// Two-word product x * y: 16-bit factors, 32-bit partial products.
inline void word_product(std::uint32_t *lo, std::uint32_t *hi, std::uint32_t x, std::uint32_t y)
{
    const std::uint32_t x0 = x & kHalfMask;
    const std::uint32_t x1 = x >> 16;
    const std::uint32_t y0 = y & kHalfMask;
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
void read_words(std::uint32_t w[kWords], const std::uint8_t *bytes)
{
    for (std::uint32_t i = 0U; i < kWords; ++i) {
        w[i] = load_le32(bytes + 4U * i);
    }
}

// The low 64 words of w as 256 bytes, least significant byte and word first.
void write_words(std::uint8_t *bytes, const std::uint32_t *w)
{
    for (std::uint32_t i = 0U; i < kWords; ++i) {
        store_le32(bytes + 4U * i, w[i]);
    }
}

// The running value: the low 64 words of a remainder.
void take_low_words(std::uint32_t value[kWords], const std::uint32_t remainder[kWideWords])
{
    for (std::uint32_t i = 0U; i < kWords; ++i) {
        value[i] = remainder[i];
    }
}

// The 128-word left shift of the short-division path.
std::uint32_t shift_left_wide(std::uint32_t a[kWideWords], const std::uint32_t b[kWideWords],
                              std::uint32_t shift)
{
    return mpShiftLeft(a, b, shift, kWideWords);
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
    if ((qhat >= kHalfBase) || (qhat * v0 > (rhat << 16) + next)) {
        --qhat;
        rhat += v1;
        if ((rhat < kHalfBase) && ((qhat >= kHalfBase) || (qhat * v0 > (rhat << 16) + next))) {
            --qhat;
        }
    }

    // Subtract qhat * (v1, v0) from the half-words (d2, d1, d0).
    std::uint32_t d0 = next;
    std::uint32_t d1 = *w & kHalfMask;
    const std::uint32_t d2 = *w >> 16;

    std::uint32_t product = qhat * v0;
    std::uint32_t part = product & kHalfMask;
    std::uint32_t borrow = product >> 16;
    if (d0 < part) {
        ++borrow;
    }
    d0 = (d0 - part) & kHalfMask;

    product = qhat * v1;
    part = (product & kHalfMask) + borrow;
    borrow = (product >> 16) + (part >> 16);
    part &= kHalfMask;
    if (d1 < part) {
        ++borrow;
    }
    d1 = (d1 - part) & kHalfMask;

    if (borrow > d2) {
        // One too large: add the divisor back, dropping the carry out of the
        // top. With a divisor of only two half-words the test above already
        // compares against the whole divisor, so this is a safeguard.
        --qhat;
        d0 += v0;
        d1 += v1 + (d0 >> 16);
        d0 &= kHalfMask;
        d1 &= kHalfMask;
    }
    *w = (d1 << 16) | d0;
    return qhat;
}

constexpr std::uint32_t kHashLen = 32U;                 // SHA-256
constexpr std::uint32_t kPssOverhead = kHashLen + 2U;    // H, the 0x01 byte and the trailer
constexpr std::uint32_t kPrefixLen = 8U;                 // zero bytes that start M'
constexpr std::uint8_t kPssTrailer = 0xBCU;
constexpr std::uint8_t kPssSeparator = 0x01U;

static_assert(kPrefixLen <= kPssOverhead && kHashLen <= kPssOverhead,
              "the M' prefix and H' take turns in the mask buffer");

// Encoded message length for a modulus of mod_bits bits, as the encoder
// counts it: whole bytes of the modulus itself.
std::uint32_t pss_length(std::uint32_t mod_bits)
{
    return mod_bits / 8U + (((mod_bits % 8U) != 0U) ? 1U : 0U);
}

// Bits of the first byte that may be set: those below the modulus's top bit.
std::uint8_t pss_top_mask(std::uint32_t em_len, std::uint32_t mod_bits)
{
    return static_cast<std::uint8_t>(0xFFU >> (8U * em_len - mod_bits + 1U));
}

// The checks on an encoded message whose lengths fit, with the three
// working buffers of em_len bytes; returns the result code.
std::int32_t pss_check(const std::uint8_t *digest, std::uint32_t digest_len, const std::uint8_t *em,
                       std::uint32_t em_len, std::uint32_t salt_len, std::uint8_t top_mask,
                       std::uint8_t *db, std::uint8_t *mask, std::uint8_t *hash, std::int32_t *verified)
{
    const std::uint32_t db_len = em_len - kHashLen - 1U;

    if (em[em_len - 1U] != kPssTrailer) {
        std::puts("Error: fail to check 0xBC for pkcs_1_pss_decode_sha256 operation");
        return -4;
    }
    std::memcpy(db, em, db_len);
    std::memcpy(hash, em + db_len, kHashLen);
    if ((em[0] & static_cast<std::uint8_t>(~top_mask)) != 0U) {
        std::puts("Error: fail to check MSB for pkcs_1_pss_decode_sha256 operation");
        return -5;
    }

    std::int32_t ret = pkcs_1_mgf1_sha256(hash, kHashLen, mask, db_len);
    if (ret != 0) {
        std::puts("Error: fail to perform mgf1 for pkcs_1_pss_decode_sha256 operation");
        return ret;
    }
    for (std::uint32_t i = 0U; i < db_len; ++i) {
        db[i] ^= mask[i];
    }
    db[0] &= top_mask;

    const std::uint32_t ps_len = em_len - salt_len - kPssOverhead;
    for (std::uint32_t i = 0U; i < ps_len; ++i) {
        if (db[i] != 0U) {
            std::puts("Error: fail to 0x00 and 0x01 in BD for pkcs_1_pss_encode_sha256 operation");
            return -6;
        }
    }
    if (db[ps_len] != kPssSeparator) {
        std::puts("Error: fail to 0x01 in BD for pkcs_1_pss_encode_sha256 operation");
        return -7;
    }
    const std::uint8_t *salt = db + ps_len + 1U;

    // H' = SHA-256(eight zero bytes || digest || salt), into the mask buffer.
    sha256_context ctx;
    std::memset(mask, 0, kPrefixLen);
    ret = sha256_init(&ctx);
    if (ret == 0) {
        ret = sha256_process(&ctx, mask, kPrefixLen);
    }
    if (ret == 0) {
        ret = sha256_process(&ctx, digest, digest_len);
    }
    if (ret == 0) {
        ret = sha256_process(&ctx, salt, salt_len);
    }
    if (ret == 0) {
        ret = sha256_done(&ctx, mask);
    }
    secure_wipe(&ctx, sizeof ctx);
    if (ret != 0) {
        return ret;
    }

    if (std::memcmp(mask, hash, kHashLen) == 0) {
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
    const std::uint32_t mod_len = pss_length(mod_bits);
    if ((mod_len < salt_len) || (mod_len < salt_len + kPssOverhead) || (em_len != mod_len)) {
        std::printf("Error: wrong input parameter length (m = %d, h = %d, s = %d, sig = %d) for "
                    "pkcs_1_pss_decode_sha256 operation\n",
                    static_cast<int>(mod_len), static_cast<int>(kHashLen), static_cast<int>(salt_len),
                    static_cast<int>(em_len));
        return -2;
    }

    std::uint8_t *db = static_cast<std::uint8_t *>(std::malloc(em_len));
    std::uint8_t *mask = static_cast<std::uint8_t *>(std::malloc(em_len));
    std::uint8_t *hash = static_cast<std::uint8_t *>(std::malloc(em_len));
    if ((db == nullptr) || (mask == nullptr) || (hash == nullptr)) {
        std::free(db);
        std::free(mask);
        std::free(hash);
        std::puts("Error: fail to allocate memory for pkcs_1_pss_decode_sha256 operation");
        return -3;
    }

    const std::int32_t ret = pss_check(digest, digest_len, em, em_len, salt_len,
                                       pss_top_mask(em_len, mod_bits), db, mask, hash, verified);

    wipe_free(db, em_len);
    wipe_free(mask, em_len);
    wipe_free(hash, em_len);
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
    const std::uint32_t v0 = v & kHalfMask;

    // Quotient bit 32: u[1] is below 2v since the top bit of v is set.
    std::uint32_t w = u[1];
    std::uint32_t q2 = 0U;
    if (((w >> 16) >= v1) && (w >= v)) {
        w -= v;
        q2 = 1U;
    }

    const std::uint32_t q1 = divide_half_round(&w, u[0] >> 16, v1, v0);
    const std::uint32_t q0 = divide_half_round(&w, u[0] & kHalfMask, v1, v0);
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
    for (std::uint32_t i = 0U; i < kWideWords; ++i) {
        w[i] = 0U;
    }
    for (std::uint32_t j = 0U; j < kWords; ++j) {
        if (v[j] == 0U) {
            w[j + kWords] = 0U;
            continue;
        }
        std::uint32_t k = 0U;
        for (std::uint32_t i = 0U; i < kWords; ++i) {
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
        w[j + kWords] = k;
    }
    return 0;
}

std::int32_t mpDivide(std::uint32_t q[128], std::uint32_t r[128], const std::uint32_t u[128],
                      std::uint32_t v[64])
{
    for (std::uint32_t i = 0U; i < kWideWords; ++i) {
        q[i] = 0U;
        r[i] = 0U;
    }

    const std::uint32_t n = significant_words(v, kWords);
    if (n == 0U) {
        return -1;
    }
    const std::int32_t m = static_cast<std::int32_t>(significant_words(u, kWideWords)) -
                           static_cast<std::int32_t>(n);

    if (n == 1U) {
        // Short division by the normalised single word.
        const std::uint32_t s = leading_zeros(v[0]);
        const std::uint32_t divisor = v[0] << s;
        std::uint32_t rem = shift_left_wide(q, u, s);
        for (std::uint32_t j = kWideWords; j > 0U; --j) {
            const std::uint32_t pair[2] = {q[j - 1U], rem};
            (void)spDivide(&q[j - 1U], &rem, pair, divisor);
        }
        r[0] = rem >> s;
        return 0;
    }

    if (m < 0) {
        for (std::uint32_t i = 0U; i < kWideWords; ++i) {
            r[i] = u[i];
        }
        return 0;
    }

    if (m == 0) {
        std::uint32_t i = n;
        while ((i > 0U) && (u[i - 1U] == v[i - 1U])) {
            --i;
        }
        if (i == 0U) {
            q[0] = 1U;
            return 0;
        }
        if (u[i - 1U] < v[i - 1U]) {
            for (std::uint32_t k = 0U; k < kWideWords; ++k) {
                r[k] = u[k];
            }
            return 0;
        }
    }

    // Normalise so that the divisor's top word has its top bit set; the
    // dividend's extra top word is kept in top.
    const std::uint32_t um = static_cast<std::uint32_t>(m);
    const std::uint32_t s = leading_zeros(v[n - 1U]);
    (void)mpShiftLeft(v, v, s, n);
    std::uint32_t top = mpShiftLeft(r, u, s, n + um);

    const std::uint32_t vtop = v[n - 1U];
    const std::uint32_t vnext = v[n - 2U];
    for (std::uint32_t jj = um + 1U; jj > 0U; --jj) {
        const std::uint32_t j = jj - 1U;

        // Estimate the quotient word from the top two dividend words.
        std::uint32_t qhat = 0U;
        std::uint32_t rhat = 0U;
        bool test = true;
        const std::uint32_t pair[2] = {r[j + n - 1U], top};
        if (spDivide(&qhat, &rhat, pair, vtop) != 0U) {
            qhat = 0xFFFFFFFFU;
            rhat = r[j + n - 1U] + vtop;
            test = (rhat >= vtop);
        }

        // Correct the estimate with the next divisor and dividend words.
        if ((qhat != 0U) && test) {
            std::uint32_t plo = 0U;
            std::uint32_t phi = 0U;
            word_product(&plo, &phi, qhat, vnext);
            if (two_word_greater(phi, plo, rhat, r[j + n - 2U])) {
                --qhat;
                rhat += vtop;
                if (rhat >= vtop) {
                    word_product(&plo, &phi, qhat, vnext);
                    if (two_word_greater(phi, plo, rhat, r[j + n - 2U])) {
                        --qhat;
                    }
                }
            }
        }

        // Multiply and subtract qhat * v from r[j .. j + n - 1].
        std::uint32_t rest = top;
        if (qhat != 0U) {
            std::uint32_t borrow = 0U;
            for (std::uint32_t i = 0U; i < n; ++i) {
                std::uint32_t plo = 0U;
                std::uint32_t phi = 0U;
                word_product(&plo, &phi, qhat, v[i]);
                const std::uint32_t word = r[j + i];
                const std::uint32_t diff = word - plo;
                const std::uint32_t b1 = (diff > word) ? 1U : 0U;
                const std::uint32_t result = diff - borrow;
                const std::uint32_t b2 = (result > diff) ? 1U : 0U;
                r[j + i] = result;
                borrow = phi + b1 + b2;
            }
            rest = top - borrow;
        }

        q[j] = qhat;
        if (rest != 0U) {
            // The estimate was one too large: add the divisor back.
            q[j] = qhat - 1U;
            std::uint32_t carry = 0U;
            for (std::uint32_t i = 0U; i < n; ++i) {
                const std::uint32_t sum = r[j + i] + v[i];
                const std::uint32_t c1 = (sum < v[i]) ? 1U : 0U;
                const std::uint32_t total = sum + carry;
                const std::uint32_t c2 = (total < carry) ? 1U : 0U;
                r[j + i] = total;
                carry = c1 + c2;
            }
        }
        top = r[j + n - 1U];
    }

    // Undo the normalisation: the remainder and the caller's divisor.
    for (std::uint32_t i = n; i < n + um; ++i) {
        r[i] = 0U;
    }
    (void)mpShiftRight(r, r, s, n);
    (void)mpShiftRight(v, v, s, n);
    return 0;
}

std::int32_t RSADecryption65537(const std::uint8_t *input, const std::uint8_t *modulus,
                                std::uint8_t *output)
{
    std::uint32_t base[kWords];
    std::uint32_t mod[kWords];
    std::uint32_t value[kWords];
    std::uint32_t product[kWideWords];
    std::uint32_t quotient[kWideWords];
    std::uint32_t remainder[kWideWords];

    read_words(base, input);
    read_words(mod, modulus);

    // 65537 = 2^16 + 1: sixteen squarings, then one multiplication by the
    // input. The input is not reduced first; the first division does that.
    // A zero modulus leaves every remainder zero.
    (void)mpMultiply(product, base, base);
    (void)mpDivide(quotient, remainder, product, mod);
    for (std::uint32_t round = 0U; round < 15U; ++round) {
        take_low_words(value, remainder);
        (void)mpMultiply(product, value, value);
        (void)mpDivide(quotient, remainder, product, mod);
    }
    take_low_words(value, remainder);
    (void)mpMultiply(product, value, base);
    (void)mpDivide(quotient, remainder, product, mod);

    write_words(output, remainder);
    return 0;
}
