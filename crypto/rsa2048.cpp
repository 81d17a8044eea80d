// The signing side: MGF1, EMSA-PSS encoding and the private-key operation.
#include "crypto/rsa2048.h"

#include "bignum/mpi.h"
#include "common/byte_order.h"
#include "common/hex_dump.h"
#include "common/secure_wipe.h"
#include "crypto/rsa_pss.h"
#include "crypto/sha256.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

std::int32_t pkcs_1_mgf1_sha256(const std::uint8_t *seed, std::uint32_t seed_len,
                                std::uint8_t *mask, std::uint32_t mask_len)
{
    if (seed == nullptr || mask == nullptr) {
        std::puts("Error: wrong input parameter for pkcs_1_mgf1_sha256 operation");
        return -1;
    }

    sha256_context *ctx = static_cast<sha256_context *>(std::malloc(sizeof(sha256_context)));
    std::uint8_t *blk = static_cast<std::uint8_t *>(std::malloc(SHA256_DIGEST_BYTES));
    if (ctx == nullptr || blk == nullptr) {
        std::free(blk);
        std::free(ctx);
        std::puts("Error: fail to allocate memory for pkcs_1_mgf1_sha256 operation");
        return -2;
    }

    std::int32_t err = 0;
    std::uint32_t counter = 0U;
    std::uint32_t done = 0U;
    while (done < mask_len) {
        store_be32(blk, counter);
        counter++;

        err = sha256_init(ctx);
        if (err != 0) {
            std::puts("Error: fail to init sha256 for pkcs_1_mgf1_sha256 operation");
            break;
        }
        err = sha256_process(ctx, seed, seed_len);
        if (err != 0) {
            std::puts("Error: fail to process sha256 (1) for pkcs_1_mgf1_sha256 operation");
            break;
        }
        err = sha256_process(ctx, blk, 4U);
        if (err != 0) {
            std::puts("Error: fail to process sha256 (2) for pkcs_1_mgf1_sha256 operation");
            break;
        }
        err = sha256_done(ctx, blk);
        if (err != 0) {
            std::puts("Error: fail to finish sha256 for pkcs_1_mgf1_sha256 operation");
            break;
        }

        const std::uint32_t left = mask_len - done;
        const std::uint32_t n = left < SHA256_DIGEST_BYTES ? left : SHA256_DIGEST_BYTES;
        std::memcpy(mask + done, blk, n);
        done += n;
    }

    wipe_free(blk, SHA256_DIGEST_BYTES);
    wipe_free(ctx, sizeof(sha256_context));
    return err;
}

namespace {

// Working buffers of one PSS encoding, mod_len bytes each: the data block DB,
// the MGF1 mask, the salt and the hash H.
struct PssWork {
    std::uint8_t *db;
    std::uint8_t *mask;
    std::uint8_t *salt;
    std::uint8_t *hash;
    std::uint32_t mod_len;
};

// Take the four buffers, zero-filled because every byte is wiped on release.
// 0, or -3 after its message with nothing held.
std::int32_t pss_work_alloc(PssWork *w, std::uint32_t mod_len)
{
    w->mod_len = mod_len;
    w->db = static_cast<std::uint8_t *>(std::malloc(mod_len));
    w->mask = static_cast<std::uint8_t *>(std::malloc(mod_len));
    w->salt = static_cast<std::uint8_t *>(std::malloc(mod_len));
    w->hash = static_cast<std::uint8_t *>(std::malloc(mod_len));
    if (w->db == nullptr || w->mask == nullptr || w->salt == nullptr || w->hash == nullptr) {
        std::free(w->hash);
        std::free(w->salt);
        std::free(w->mask);
        std::free(w->db);
        std::puts("Error: fail to allocate memory for pkcs_1_pss_encode_sha256 operation");
        return -3;
    }
    std::memset(w->db, 0, mod_len);
    std::memset(w->mask, 0, mod_len);
    std::memset(w->salt, 0, mod_len);
    std::memset(w->hash, 0, mod_len);
    return 0;
}

void pss_work_free(PssWork *w)
{
    wipe_free(w->db, w->mod_len);
    wipe_free(w->mask, w->mod_len);
    wipe_free(w->salt, w->mod_len);
    wipe_free(w->hash, w->mod_len);
}

// The signing tool's salt: the generator seeded from the clock in whole
// seconds, each byte the next value modulo 255.
void pss_clock_salt(std::uint8_t *salt, std::uint32_t salt_len)
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (std::uint32_t i = 0U; i < salt_len; i++) {
        salt[i] = static_cast<std::uint8_t>(std::rand() % 255);
    }
}

// Hash step: H = SHA-256(eight zero bytes || digest || salt), with the
// message of the part that failed.
std::int32_t pss_hash_step(const std::uint8_t *digest, std::uint32_t digest_len, const PssWork *w,
                           std::uint32_t salt_len)
{
    // Indexed by PssHashStep.
    static const char *const fail_msg[] = {
        nullptr,
        "Error: fail to init sha256 for pkcs_1_pss_encode_sha256 operation",
        "Error: fail to process sha256 (1) for pkcs_1_pss_encode_sha256 operation",
        "Error: fail to process sha256 (2)  for pkcs_1_pss_encode_sha256 operation",
        "Error: fail to process sha256 (3) for pkcs_1_pss_encode_sha256 operation",
        "Error: fail to finish sha256 for pkcs_1_pss_encode_sha256 operation",
    };
    static_assert(sizeof fail_msg / sizeof fail_msg[0] == PSS_HASH_DONE + 1U, "one message per step");
    PssHashStep step = PSS_HASH_OK;
    const std::int32_t err = pss_hash_mprime(digest, digest_len, w->salt, salt_len, w->hash, &step);
    if (step != PSS_HASH_OK) {
        std::puts(fail_msg[step]);
    }
    return err;
}

// Mask step: DB = PS || 0x01 || salt (PS is already zero), XORed with
// MGF1(H) over the db_len bytes.
std::int32_t pss_mask_db(PssWork *w, std::uint32_t salt_len, std::uint32_t db_len)
{
    const std::uint32_t ps_len = w->mod_len - salt_len - PSS_OVERHEAD_BYTES;
    w->db[ps_len] = PSS_SEPARATOR;
    std::memcpy(w->db + ps_len + 1U, w->salt, salt_len);

    const std::int32_t err = pkcs_1_mgf1_sha256(w->hash, SHA256_DIGEST_BYTES, w->mask, db_len);
    if (err != 0) {
        std::puts("Error: fail to perform mgf1 for pkcs_1_pss_encode_sha256 operation");
        return err;
    }
    for (std::uint32_t i = 0U; i < db_len; i++) {
        w->db[i] ^= w->mask[i];
    }
    return 0;
}

// Assemble step: maskedDB || H || 0xBC with the top bits cleared; -4 (and the
// length needed in *out_len) when out is too small.
std::int32_t pss_assemble(const PssWork *w, std::uint32_t db_len, std::uint32_t mod_bits, std::uint8_t *out,
                          std::uint32_t *out_len)
{
    if (*out_len < w->mod_len) {
        *out_len = w->mod_len;
        return -4;
    }
    std::memcpy(out, w->db, db_len);
    std::memcpy(out + db_len, w->hash, SHA256_DIGEST_BYTES);
    out[w->mod_len - 1U] = PSS_TRAILER;
    out[0] &= pss_top_mask(w->mod_len, mod_bits);
    *out_len = w->mod_len;
    return 0;
}

// The whole encoding. salt holds salt_len bytes, or is null to draw them from
// the clock as the signing tool does.
std::int32_t pss_encode(const std::uint8_t *digest, std::uint32_t digest_len, const std::uint8_t *salt,
                        std::uint32_t salt_len, std::uint32_t mod_bits, std::uint8_t *out, std::uint32_t *out_len)
{
    const std::uint32_t mod_len = pss_encoded_len(mod_bits);
    // The first comparison catches a salt length so large that adding the
    // overhead wraps around.
    if (mod_len < salt_len || mod_len < salt_len + PSS_OVERHEAD_BYTES) {
        std::printf("Error: wrong input parameter length (m = %d, h = %d, s = %d) for pkcs_1_pss_encode_sha256 operation\n",
                    static_cast<int>(mod_len), static_cast<int>(SHA256_DIGEST_BYTES), static_cast<int>(salt_len));
        return -2;
    }
    PssWork w;
    std::int32_t err = pss_work_alloc(&w, mod_len);
    if (err != 0) {
        return err;
    }
    if (salt_len > 0U) {
        if (salt != nullptr) {
            std::memcpy(w.salt, salt, salt_len);
        } else {
            pss_clock_salt(w.salt, salt_len);
        }
    }
    const std::uint32_t db_len = mod_len - SHA256_DIGEST_BYTES - 1U;
    err = pss_hash_step(digest, digest_len, &w, salt_len);
    if (err == 0) {
        err = pss_mask_db(&w, salt_len, db_len);
    }
    if (err == 0) {
        err = pss_assemble(&w, db_len, mod_bits, out, out_len);
    }
    pss_work_free(&w);
    return err;
}

}  // namespace

std::int32_t pkcs_1_pss_encode_sha256(const std::uint8_t *digest, std::uint32_t digest_len,
                                      std::uint32_t salt_len, std::uint32_t mod_bits,
                                      std::uint8_t *out, std::uint32_t *out_len)
{
    if (digest == nullptr || out == nullptr || out_len == nullptr) {
        std::puts("Error: wrong input parameter for pkcs_1_pss_encode_sha256 operation");
        return -1;
    }
    return pss_encode(digest, digest_len, nullptr, salt_len, mod_bits, out, out_len);
}

std::int32_t pkcs_1_pss_encode_sha256_salt(const std::uint8_t *digest, std::uint32_t digest_len,
                                           const std::uint8_t *salt, std::uint32_t salt_len,
                                           std::uint32_t mod_bits, std::uint8_t *out, std::uint32_t *out_len)
{
    if (digest == nullptr || out == nullptr || out_len == nullptr || (salt == nullptr && salt_len != 0U)) {
        std::puts("Error: wrong input parameter for pkcs_1_pss_encode_sha256 operation");
        return -1;
    }
    return pss_encode(digest, digest_len, salt, salt_len, mod_bits, out, out_len);
}

namespace {

// The three integers of one private-key operation.
struct ExptmodInts {
    mp_integer tmp;      // input, then result
    mp_integer tmp_key;  // exponent
    mp_integer tmp_mod;  // modulus
};

// Steps of rsa_exptmod between creating and releasing its integers: read the
// operands, exponentiate in place and write the result right-aligned in the
// modulus's length. The exponent's bytes are never printed.
std::int32_t exptmod_on(ExptmodInts *ints, const std::uint8_t *in, std::int32_t in_len,
                        std::uint8_t *out, std::uint32_t *out_len,
                        const std::uint8_t *exp, std::int32_t exp_len,
                        const std::uint8_t *mod, std::int32_t mod_len)
{
    mp_integer *tmp = &ints->tmp;
    mp_integer *tmp_key = &ints->tmp_key;
    mp_integer *tmp_mod = &ints->tmp_mod;
    std::int32_t err = mp_read_unsigned_bin(tmp, in, in_len);
    if (err != MP_ERR_NONE) {
        std::puts("Error: fail to read input data =>");
        vHexDumpBuf(in, in_len);
        return err;
    }
    err = mp_read_unsigned_bin(tmp_key, exp, exp_len);
    if (err != MP_ERR_NONE) {
        std::puts("Error: fail to read rsa e/d exponent data =>");
        return err;
    }
    err = mp_read_unsigned_bin(tmp_mod, mod, mod_len);
    if (err != MP_ERR_NONE) {
        std::puts("Error: fail to read rsa n data =>");
        vHexDumpBuf(mod, mod_len);
        return err;
    }

    // An input equal to the modulus is let through; it reduces to zero.
    if (mp_cmp(tmp_mod, tmp) < 0) {
        std::puts("Error: rsa n is smaller than input data");
        std::puts("RSA N =>");
        vHexDumpBuf(mod, mod_len);
        std::puts("Input Data =>");
        vHexDumpBuf(in, in_len);
        return -5;
    }

    err = mp_exptmod(tmp, tmp_key, tmp_mod, tmp);
    if (err != MP_ERR_NONE) {
        std::puts("Error: fail to calculate exponent mod");
        return err;
    }

    // Lengths count significant bytes only, so a modulus given with leading
    // zero bytes yields a correspondingly shorter result.
    const std::int32_t k = mp_unsigned_bin_size(tmp_mod);
    if (static_cast<std::uint32_t>(k) > *out_len) {
        std::printf("Error: incorrect output size (%d, %d)\n", k, static_cast<int>(*out_len));
        *out_len = static_cast<std::uint32_t>(k);
        return -6;
    }
    const std::int32_t r = mp_unsigned_bin_size(tmp);
    if (r > k) {
        std::printf("Error: digital number (%d) of rsa n is smaller than that (%d) of input data\n", k, r);
        return -7;
    }

    *out_len = static_cast<std::uint32_t>(k);
    std::memset(out, 0, static_cast<std::size_t>(k));
    err = mp_to_unsigned_bin(tmp, out + (k - r));
    if (err != MP_ERR_NONE) {
        std::puts("Error: fail to get result");
        vHexDumpBuf(out, k);
        return err;
    }
    return 0;
}

}  // namespace

std::int32_t rsa_exptmod(const std::uint8_t *in, std::int32_t in_len,
                         std::uint8_t *out, std::uint32_t *out_len,
                         const std::uint8_t *exp, std::int32_t exp_len,
                         const std::uint8_t *mod, std::int32_t mod_len)
{
    // An empty input has no value to raise; it is refused with the other
    // argument errors.
    if (in == nullptr || out == nullptr || out_len == nullptr || exp == nullptr || mod == nullptr ||
        exp_len == 0 || mod_len == 0 || in_len < 1) {
        std::puts("Error: wrong input parameter for rsa operation");
        return -1;
    }

    ExptmodInts ints;
    if (mp_init(&ints.tmp) != MP_ERR_NONE) {
        std::puts("Error: init tmp parameter for rsa operation");
        return -2;
    }
    if (mp_init(&ints.tmp_key) != MP_ERR_NONE) {
        mp_clear(&ints.tmp);
        std::puts("Error: init tmp_key parameter for rsa operation");
        return -3;
    }
    if (mp_init(&ints.tmp_mod) != MP_ERR_NONE) {
        mp_clear(&ints.tmp_key);
        mp_clear(&ints.tmp);
        std::puts("Error: init tmp_key parameter for rsa operation");
        return -4;
    }

    const std::int32_t err = exptmod_on(&ints, in, in_len, out, out_len, exp, exp_len, mod, mod_len);

    mp_clear(&ints.tmp_mod);
    mp_clear(&ints.tmp_key);
    mp_clear(&ints.tmp);
    return err;
}

namespace {

constexpr std::int32_t BLIND_R_BYTES = 8;                  // r is 64 bits
// Exponents of at most this many bytes are not blinded: an exponent that
// short is found from the public key alone (continued fractions find any
// exponent below a quarter of the modulus's bits), so hiding its bits from
// the clock gains nothing.
constexpr std::int32_t BLIND_MIN_BYTES = 8;
constexpr std::uint8_t PUBLIC_EXPONENT[] = {  // big-endian
    static_cast<std::uint8_t>(KIVO_RSA_PUBLIC_EXPONENT >> 16U), static_cast<std::uint8_t>(KIVO_RSA_PUBLIC_EXPONENT >> 8U),
    static_cast<std::uint8_t>(KIVO_RSA_PUBLIC_EXPONENT)};
static_assert(KIVO_RSA_PUBLIC_EXPONENT >> 24U == 0U, "the public exponent fits three bytes");

// /dev/urandom, for a kernel without getrandom; read unbuffered, so that no
// stdio buffer keeps a copy of the bytes.
bool urandom_bytes(std::uint8_t *buf, std::size_t len)
{
    FILE *fp = std::fopen("/dev/urandom", "rb");
    if (fp == nullptr) {
        return false;
    }
    std::setvbuf(fp, nullptr, _IONBF, 0U);
    const bool ok = std::fread(buf, 1U, len, fp) == len;
    return std::fclose(fp) == 0 && ok;
}

// len (at most 256) bytes from the operating system's random source: the
// getrandom system call through getentropy, which waits for the pool once
// at boot and never returns short.
bool os_random_bytes(std::uint8_t *buf, std::size_t len)
{
    if (getentropy(buf, len) == 0) {
        return true;
    }
    return errno == ENOSYS && urandom_bytes(buf, len);
}

// The integers of one blinding.
struct BlindInts {
    mp_integer d;  // the exponent
    mp_integer t;  // the value being built
    mp_integer f;  // a factor: 65537, 1, then r
};

// t = d + r * (65537 * d - 1), written right-aligned in room bytes of out.
std::int32_t blind_on(BlindInts *bi, const std::uint8_t *exp, std::int32_t exp_len, const std::uint8_t *r,
                      std::uint8_t *out, std::int32_t room)
{
    std::int32_t err = mp_read_unsigned_bin(&bi->d, exp, exp_len);
    if (err == MP_ERR_NONE) {
        err = mp_read_unsigned_bin(&bi->f, PUBLIC_EXPONENT, static_cast<std::int32_t>(sizeof PUBLIC_EXPONENT));
    }
    if (err == MP_ERR_NONE) {
        err = mp_mul(&bi->d, &bi->f, &bi->t);
    }
    if (err == MP_ERR_NONE && mp_unsigned_bin_size(&bi->d) <= BLIND_MIN_BYTES) {
        mp_zero(&bi->t);  // nothing to hide: given back as it is
    } else if (err == MP_ERR_NONE) {
        mp_set(&bi->f, 1U);
        err = mp_sub(&bi->t, &bi->f, &bi->t);
        if (err == MP_ERR_NONE) {
            err = mp_read_unsigned_bin(&bi->f, r, BLIND_R_BYTES);
        }
        if (err == MP_ERR_NONE) {
            err = mp_mul(&bi->t, &bi->f, &bi->t);
        }
    }
    if (err == MP_ERR_NONE) {
        err = mp_add(&bi->t, &bi->d, &bi->t);
    }
    if (err != MP_ERR_NONE) {
        return err;
    }
    const std::int32_t n = mp_unsigned_bin_size(&bi->t);
    if (n > room) {
        return MP_ERR_RANGE;  // cannot happen: the room covers the largest r
    }
    std::memset(out, 0, static_cast<std::size_t>(room));
    return mp_to_unsigned_bin(&bi->t, out + (room - n));
}

}  // namespace

std::int32_t rsa_blind_exponent(const std::uint8_t *exp, std::int32_t exp_len, std::uint8_t *out,
                                std::int32_t *out_len)
{
    constexpr std::int32_t EXTRA = static_cast<std::int32_t>(RSA_BLIND_EXTRA_BYTES);
    if (exp == nullptr || out == nullptr || out_len == nullptr || exp_len < 1 || exp_len > INT32_MAX - EXTRA) {
        std::puts("Error: wrong input parameter for exponent blinding");
        return -1;
    }
    std::uint8_t r[BLIND_R_BYTES];
    if (!os_random_bytes(r, sizeof r)) {
        std::puts("Error: fail to read random bytes for exponent blinding");
        return -2;
    }
    BlindInts bi = {{0U, 0U, 0U, nullptr}, {0U, 0U, 0U, nullptr}, {0U, 0U, 0U, nullptr}};
    std::int32_t err = mp_init(&bi.d);
    if (err == MP_ERR_NONE) {
        err = mp_init(&bi.t);
    }
    if (err == MP_ERR_NONE) {
        err = mp_init(&bi.f);
    }
    if (err == MP_ERR_NONE) {
        err = blind_on(&bi, exp, exp_len, r, out, exp_len + EXTRA);
    }
    mp_clear(&bi.f);
    mp_clear(&bi.t);
    mp_clear(&bi.d);
    secure_wipe(r, sizeof r);
    if (err != MP_ERR_NONE) {
        secure_wipe(out, static_cast<std::size_t>(exp_len + EXTRA));
        std::puts("Error: fail to blind the private exponent");
        return -3;
    }
    *out_len = exp_len + EXTRA;
    return 0;
}
