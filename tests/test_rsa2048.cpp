#include "crypto/rsa2048.h"

#include "bignum/mpi.h"
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <time.h>
#include <vector>

#include "test_clock.h"
#include "test_util.h"

namespace {

using kt::Bytes;

using kt::FixedClock;

// The salt the encoder draws in the second t.
Bytes expected_salt(time_t t, std::size_t len)
{
    std::srand(static_cast<unsigned>(t));
    Bytes s(len);
    for (auto &b : s) {
        b = static_cast<std::uint8_t>(std::rand() % 255);
    }
    return s;
}

using kt::pattern;

std::string capture_end()
{
    std::fflush(stdout);
    return kt::captured_stdout();
}

// ---------------------------------------------------------------- MGF1

struct MgfCase {
    Bytes seed;
    std::size_t len;
    const char *hex;
};

// Expected masks from python3:
//   def mgf1(seed, n):
//       out = b''; c = 0
//       while len(out) < n:
//           out += hashlib.sha256(seed + c.to_bytes(4, 'big')).digest(); c += 1
//       return out[:n]
TEST(Mgf1, MatchesReferenceMasks)
{
    Bytes seq32(32);
    for (std::size_t i = 0; i < 32; i++) {
        seq32[i] = static_cast<std::uint8_t>(i);
    }
    const std::vector<MgfCase> cases = {
        {Bytes{'f', 'o', 'o'}, 0, ""},
        {Bytes{'f', 'o', 'o'}, 3, "3bdaba"},
        {Bytes{'f', 'o', 'o'}, 33, "3bdaba83cff13337b323ac383ca3995863e922f511b931b9efd4e0118cfc70f086"},
        {Bytes(), 32, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
        {seq32, 223,
         "70f4003d52b6eb03da852e93256b5986b5d4883098bb7973bc5318cc66637a8404a6950a06d3e3308ad7d3606ef810eb"
         "124e3943404ca746a12c51c7bf7768390f8d842ac9cb62349779a7537a78327d545aaeb33b2d42c7d1dc3680a4b23628"
         "627e9db8ad47bfe76dbe653d03d2c0a35999ed28a5023924150d72508668d2442f95db4b0a7de880458b19966f21918f"
         "9644106e8d2eb4aff23845703cd214920c1c9b0bc4358902b823c7675320d59ded234f308b9dfa5f8d844d1978330c66"
         "9fa873071768cf46b419ad2867bb6312b759007caf966dff1f1e9950229960"},
    };
    for (const MgfCase &c : cases) {
        SCOPED_TRACE(c.len);
        // Sentinel bytes behind the mask show that nothing beyond it is written.
        Bytes mask(c.len + 8, 0xA5);
        const std::uint8_t dummy = 0;
        const std::uint8_t *seed = c.seed.empty() ? &dummy : c.seed.data();
        ASSERT_EQ(pkcs_1_mgf1_sha256(seed, static_cast<std::uint32_t>(c.seed.size()), mask.data(),
                                     static_cast<std::uint32_t>(c.len)),
                  0);
        EXPECT_EQ(kt::to_hex(Bytes(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(c.len))), c.hex);
        EXPECT_EQ(kt::to_hex(Bytes(mask.end() - 8, mask.end())), "a5a5a5a5a5a5a5a5");
    }
}

TEST(Mgf1, NullArguments)
{
    std::uint8_t buf[4] = {0};
    kt::capture_stdout();
    EXPECT_EQ(pkcs_1_mgf1_sha256(nullptr, 1U, buf, 4U), -1);
    EXPECT_EQ(pkcs_1_mgf1_sha256(buf, 1U, nullptr, 4U), -1);
    EXPECT_EQ(capture_end(), "Error: wrong input parameter for pkcs_1_mgf1_sha256 operation\n"
                             "Error: wrong input parameter for pkcs_1_mgf1_sha256 operation\n");
}

// ---------------------------------------------------------------- PSS encoding

// Independent EMSA-PSS-ENCODE (RFC 8017, 9.1.1) with SHA-256 and MGF1-SHA-256,
// run with python3 hashlib. Arguments: digest hex, salt hex, emBits and
// optionally emLen (for an encoding one byte longer than the standard's).
const char *const PSS_ORACLE = R"PY(
import hashlib, sys
digest = bytes.fromhex(sys.argv[1])
salt = bytes.fromhex(sys.argv[2])
em_bits = int(sys.argv[3])
em_len = int(sys.argv[4]) if len(sys.argv) > 4 else (em_bits + 7) // 8
h = hashlib.sha256(b'\x00' * 8 + digest + salt).digest()
db = b'\x00' * (em_len - len(salt) - 34) + b'\x01' + salt
mask = b''
c = 0
while len(mask) < len(db):
    mask += hashlib.sha256(h + c.to_bytes(4, 'big')).digest()
    c += 1
masked = bytearray(x ^ y for x, y in zip(db, mask))
masked[0] &= 0xFF >> (8 * em_len - em_bits)
print((bytes(masked) + h + b'\xbc').hex())
)PY";

std::string oracle_encode(const kt::TempDir &dir, const Bytes &digest, const Bytes &salt, std::uint32_t em_bits,
                          std::uint32_t em_len)
{
    const std::string script = dir.path("pss_encode.py");
    if (!kt::file_exists(script)) {
        kt::write_text(script, PSS_ORACLE);
    }
    std::string cmd = "python3 " + kt::shell_quote(script) + " " + kt::shell_quote(kt::to_hex(digest)) + " " +
                      kt::shell_quote(kt::to_hex(salt)) + " " + std::to_string(em_bits);
    if (em_len != 0U) {
        cmd += " " + std::to_string(em_len);
    }
    std::string out;
    EXPECT_EQ(kt::run_shell(cmd, &out), 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

struct EncodeCase {
    std::uint32_t mod_bits;
    std::uint32_t salt_len;
    std::size_t digest_len;
    std::uint32_t mod_len;
    std::uint8_t top_mask;
    std::uint32_t oracle_em_len;   // 0: the standard's length
};

TEST(PssEncode, MatchesIndependentEncoding)
{
    const std::vector<EncodeCase> cases = {
        {2048, 32, 32, 256, 0x7F, 0},   // the signing call
        {2047, 32, 32, 256, 0x3F, 0},
        {2046, 32, 32, 256, 0x1F, 0},
        {2049, 32, 32, 257, 0x00, 257},  // one byte longer than emLen: first byte cleared whole
        {2048, 0, 32, 256, 0x7F, 0},    // no salt: DB is zeros and 0x01
        {2048, 222, 32, 256, 0x7F, 0},  // empty PS
        {2048, 32, 20, 256, 0x7F, 0},   // digest hashed as given
        {2048, 32, 0, 256, 0x7F, 0},
        {1024, 20, 32, 128, 0x7F, 0},
        {272, 0, 32, 34, 0x7F, 0},      // smallest length that fits
    };
    kt::TempDir dir;
    FixedClock clock(0);
    time_t t = 1700000000;
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE("mod_bits " + std::to_string(c.mod_bits) + " salt " + std::to_string(c.salt_len) +
                     " digest " + std::to_string(c.digest_len));
        clock.set(++t);
        const Bytes digest = pattern(c.digest_len, static_cast<unsigned>(t));
        const std::uint8_t dummy = 0;
        Bytes out(c.mod_len + 4, 0x5A);
        std::uint32_t out_len = c.mod_len;
        ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.empty() ? &dummy : digest.data(),
                                           static_cast<std::uint32_t>(digest.size()), c.salt_len, c.mod_bits,
                                           out.data(), &out_len),
                  0);
        EXPECT_EQ(out_len, c.mod_len);
        EXPECT_EQ(out[c.mod_len - 1], 0xBC);
        EXPECT_EQ(out[0] & ~c.top_mask & 0xFF, 0);
        EXPECT_EQ(kt::to_hex(Bytes(out.end() - 4, out.end())), "5a5a5a5a");
        const Bytes salt = expected_salt(t, c.salt_len);
        EXPECT_EQ(kt::to_hex(Bytes(out.begin(), out.begin() + c.mod_len)),
                  oracle_encode(dir, digest, salt, c.mod_bits - 1, c.oracle_em_len));
    }
}

// Undo the mask of a 2048-bit encoding with MGF1 and return DB.
Bytes unmask_2048(const Bytes &em)
{
    Bytes mask(223);
    EXPECT_EQ(pkcs_1_mgf1_sha256(em.data() + 223, 32U, mask.data(), 223U), 0);
    Bytes db(223);
    for (std::size_t i = 0; i < 223; i++) {
        db[i] = em[i] ^ mask[i];
    }
    db[0] &= 0x7F;
    return db;
}

// The salt comes from the generator seeded with the second of the encoding,
// one value modulo 255 per byte, so 0xFF never occurs.
TEST(PssEncode, SaltFollowsTheClockAndNeverHoldsFF)
{
    const Bytes digest = pattern(32, 7);
    FixedClock clock(0);
    for (time_t t = 1600000000; t < 1600000040; t++) {
        SCOPED_TRACE(t);
        clock.set(t);
        Bytes em(256);
        std::uint32_t em_len = 256;
        ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 222U, 2048U, em.data(), &em_len), 0);
        const Bytes db = unmask_2048(em);
        ASSERT_EQ(db[0], 0x01);
        const Bytes salt(db.begin() + 1, db.end());
        EXPECT_EQ(salt, expected_salt(t, 222));
        for (std::uint8_t b : salt) {
            ASSERT_NE(b, 0xFF);
        }
    }
}

TEST(PssEncode, SameSecondSameEncoding)
{
    const Bytes digest = pattern(32, 9);
    FixedClock clock(1650000000);
    Bytes a(256), b(256), c(256);
    std::uint32_t la = 256, lb = 256, lc = 256;
    ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, a.data(), &la), 0);
    ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, b.data(), &lb), 0);
    clock.set(1650000001);
    ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, c.data(), &lc), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(PssEncode, NoSaltLeavesTheGeneratorAlone)
{
    const Bytes digest = pattern(32, 3);
    std::srand(4242U);
    const int first = std::rand();
    std::srand(4242U);
    Bytes em(256);
    std::uint32_t em_len = 256;
    ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 0U, 2048U, em.data(), &em_len), 0);
    EXPECT_EQ(std::rand(), first);
}

struct LengthCase {
    std::uint32_t mod_bits;
    std::uint32_t salt_len;
    const char *message;
};

TEST(PssEncode, LengthsThatDoNotFit)
{
    const std::vector<LengthCase> cases = {
        {2048, 223, "Error: wrong input parameter length (m = 256, h = 32, s = 223) for pkcs_1_pss_encode_sha256 operation\n"},
        {2048, 300, "Error: wrong input parameter length (m = 256, h = 32, s = 300) for pkcs_1_pss_encode_sha256 operation\n"},
        // salt_len + 34 wraps around to 2
        {2048, 0xFFFFFFE0U,
         "Error: wrong input parameter length (m = 256, h = 32, s = -32) for pkcs_1_pss_encode_sha256 operation\n"},
        {264, 0, "Error: wrong input parameter length (m = 33, h = 32, s = 0) for pkcs_1_pss_encode_sha256 operation\n"},
        {0, 0, "Error: wrong input parameter length (m = 0, h = 32, s = 0) for pkcs_1_pss_encode_sha256 operation\n"},
    };
    // A 20-byte digest: the message still names the hash length, 32.
    const Bytes digest = pattern(20, 1);
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.message);
        Bytes out(300, 0x33);
        std::uint32_t out_len = 300;
        kt::capture_stdout();
        EXPECT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 20U, c.salt_len, c.mod_bits, out.data(), &out_len), -2);
        EXPECT_EQ(capture_end(), c.message);
        EXPECT_EQ(out_len, 300U);
        EXPECT_EQ(out, Bytes(300, 0x33));
    }
}

TEST(PssEncode, OutputTooSmall)
{
    const Bytes digest = pattern(32, 5);
    Bytes out(256, 0x33);
    std::uint32_t out_len = 255;
    kt::capture_stdout();
    EXPECT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, out.data(), &out_len), -4);
    EXPECT_EQ(capture_end(), "");
    EXPECT_EQ(out_len, 256U);
    EXPECT_EQ(out, Bytes(256, 0x33));
}

TEST(PssEncode, NullArguments)
{
    const Bytes digest = pattern(32, 5);
    Bytes out(256, 0x33);
    std::uint32_t out_len = 256;
    kt::capture_stdout();
    EXPECT_EQ(pkcs_1_pss_encode_sha256(nullptr, 32U, 32U, 2048U, out.data(), &out_len), -1);
    EXPECT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, nullptr, &out_len), -1);
    EXPECT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, out.data(), nullptr), -1);
    const std::string line = "Error: wrong input parameter for pkcs_1_pss_encode_sha256 operation\n";
    EXPECT_EQ(capture_end(), line + line + line);
    EXPECT_EQ(out_len, 256U);
    EXPECT_EQ(out, Bytes(256, 0x33));
}

// ---------------------------------------------------------------- RSA private-key operation

// x^e mod n by python3's built-in pow, as k big-endian bytes.
Bytes py_pow(const Bytes &x, const Bytes &e, const Bytes &n, std::size_t k)
{
    const std::string cmd = "python3 -c " +
                            kt::shell_quote("import sys; a = [int(v, 16) for v in sys.argv[1:4]]; "
                                            "print(pow(a[0], a[1], a[2]).to_bytes(int(sys.argv[4]), 'big').hex())") +
                            " " + kt::to_hex(x) + " " + kt::to_hex(e) + " " + kt::to_hex(n) + " " + std::to_string(k);
    std::string out;
    EXPECT_EQ(kt::run_shell(cmd, &out), 0);
    return kt::from_hex(out);
}

std::int32_t exptmod(const Bytes &in, Bytes &out, std::uint32_t *out_len, const Bytes &e, const Bytes &n)
{
    return rsa_exptmod(in.data(), static_cast<std::int32_t>(in.size()), out.data(), out_len, e.data(),
                       static_cast<std::int32_t>(e.size()), n.data(), static_cast<std::int32_t>(n.size()));
}

const Bytes E65537 = {0x01, 0x00, 0x01};

// The key made by openssl for the test run.
class RsaExptmod : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new kt::TempDir();
        key_ = &kt::shared_key();
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        key_ = nullptr;
        dir_ = nullptr;
    }
    static kt::TempDir *dir_;
    static const kt::RsaKey *key_;
};

kt::TempDir *RsaExptmod::dir_ = nullptr;
const kt::RsaKey *RsaExptmod::key_ = nullptr;

// The signing call: PSS-encode a digest, raise it to the private exponent and
// let openssl verify the result as an RSASSA-PSS signature.
TEST_F(RsaExptmod, SignatureVerifiesWithOpenssl)
{
    ASSERT_EQ(key_->n.size(), 256U);
    ASSERT_EQ(key_->d.size(), 256U);
    ASSERT_GE(key_->n[0], 0x80);

    const Bytes image = pattern(5000, 11);
    Bytes digest(32);
    ASSERT_EQ(sha256(image.data(), static_cast<std::uint32_t>(image.size()), digest.data()), 0);

    FixedClock clock(1710000000);
    Bytes em(256, 0);
    std::uint32_t em_len = 256;
    ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, em.data(), &em_len), 0);

    Bytes sig(256, 0xEE);
    std::uint32_t sig_len = 256;
    kt::capture_stdout();
    ASSERT_EQ(exptmod(em, sig, &sig_len, key_->d, key_->n), 0);
    EXPECT_EQ(capture_end(), "");
    EXPECT_EQ(sig_len, 256U);

    const std::string digest_path = dir_->path("digest.bin");
    const std::string sig_path = dir_->path("sig.bin");
    kt::write_file(sig_path, sig);
    const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + kt::shell_quote(key_->pub_path) + " -in " +
                               kt::shell_quote(digest_path) + " -sigfile " + kt::shell_quote(sig_path) +
                               " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"
                               " >/dev/null 2>&1";
    kt::write_file(digest_path, digest);
    EXPECT_EQ(kt::run_shell(verify), 0);

    digest[7] ^= 0x01;
    kt::write_file(digest_path, digest);
    EXPECT_NE(kt::run_shell(verify), 0);
}

struct PowCase {
    const char *name;
    Bytes in;
    Bytes e;
};

// Results right-aligned in the modulus's 256 bytes, against python's pow.
TEST_F(RsaExptmod, ResultsMatchPythonPow)
{
    const Bytes &n = key_->n;
    Bytes below_n = pattern(256, 5);
    below_n[0] = 0x17;
    // y has four leading zero bytes; x = y^d mod n, so x^e mod n is y again.
    Bytes y = pattern(256, 9);
    y[0] = y[1] = y[2] = y[3] = 0;
    const Bytes x = py_pow(y, key_->d, n, 256);

    const std::vector<PowCase> cases = {
        {"full-size input", below_n, E65537},
        {"one-byte input and result", Bytes{0x03}, Bytes{0x02}},
        {"zero input", Bytes{0x00}, Bytes{0x05}},
        {"zero exponent", below_n, Bytes{0x00}},
        {"exponent with leading zeros", below_n, Bytes{0x00, 0x00, 0x01, 0x00, 0x01}},
    };
    for (const PowCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(256, 0xEE);
        std::uint32_t out_len = 256;
        ASSERT_EQ(exptmod(c.in, out, &out_len, c.e, n), 0);
        EXPECT_EQ(out_len, 256U);
        EXPECT_EQ(kt::to_hex(out), kt::to_hex(py_pow(c.in, c.e, n, 256)));
    }
    // Known answers: y with its leading zeros comes back as 256 bytes, and an
    // input equal to the modulus gives 256 zero bytes.
    Bytes out(256, 0xEE);
    std::uint32_t out_len = 256;
    ASSERT_EQ(exptmod(x, out, &out_len, E65537, n), 0);
    EXPECT_EQ(out_len, 256U);
    EXPECT_EQ(kt::to_hex(out), kt::to_hex(y));
    out.assign(256, 0xEE);
    ASSERT_EQ(exptmod(n, out, &out_len, Bytes{0x03}, n), 0);
    EXPECT_EQ(out_len, 256U);
    EXPECT_EQ(out, Bytes(256, 0));
}

// Only the modulus's significant bytes count: 255 of them give a 255-byte
// result, and the byte behind it stays as it was.
TEST_F(RsaExptmod, ModulusWithLeadingZeroByte)
{
    Bytes mod(256, 0);
    std::copy(key_->n.begin(), key_->n.begin() + 255, mod.begin() + 1);
    Bytes in = pattern(255, 3);
    in[0] = 0x21;
    Bytes out(256, 0xEE);
    std::uint32_t out_len = 256;
    ASSERT_EQ(exptmod(in, out, &out_len, E65537, mod), 0);
    EXPECT_EQ(out_len, 255U);
    EXPECT_EQ(kt::to_hex(Bytes(out.begin(), out.begin() + 255)), kt::to_hex(py_pow(in, E65537, mod, 255)));
    EXPECT_EQ(out[255], 0xEE);
}

TEST_F(RsaExptmod, InputAboveModulus)
{
    const Bytes &n = key_->n;
    const Bytes all_ff(256, 0xFF);
    Bytes longer(257, 0);
    longer[0] = 0x01;
    for (const Bytes &in : {all_ff, longer}) {
        SCOPED_TRACE(in.size());
        Bytes out(256, 0xEE);
        std::uint32_t out_len = 256;
        kt::capture_stdout();
        EXPECT_EQ(exptmod(in, out, &out_len, key_->d, n), -5);
        const std::string printed = capture_end();
        EXPECT_EQ(printed, "Error: rsa n is smaller than input data\nRSA N =>\n0x" + kt::to_hex(n) +
                               "\nInput Data =>\n0x" + kt::to_hex(in) + "\n");
        EXPECT_EQ(printed.find(kt::to_hex(key_->d)), std::string::npos);
        EXPECT_EQ(out_len, 256U);
        EXPECT_EQ(out, Bytes(256, 0xEE));
    }
}

TEST_F(RsaExptmod, OutputTooSmall)
{
    Bytes in = pattern(256, 1);
    in[0] = 0x10;
    Bytes out(256, 0xEE);
    std::uint32_t out_len = 255;
    kt::capture_stdout();
    EXPECT_EQ(exptmod(in, out, &out_len, Bytes{0x03}, key_->n), -6);
    EXPECT_EQ(capture_end(), "Error: incorrect output size (256, 255)\n");
    EXPECT_EQ(out_len, 256U);
    EXPECT_EQ(out, Bytes(256, 0xEE));
}

struct ArgCase {
    const char *name;
    bool in, out, out_len, exp, mod;
    std::int32_t in_len, exp_len, mod_len;
};

TEST(RsaExptmodArgs, MissingOrEmptyArgumentsAreRefused)
{
    const std::vector<ArgCase> cases = {
        {"null input", false, true, true, true, true, 1, 1, 1},
        {"null output", true, false, true, true, true, 1, 1, 1},
        {"null output length", true, true, false, true, true, 1, 1, 1},
        {"null exponent", true, true, true, false, true, 1, 1, 1},
        {"null modulus", true, true, true, true, false, 1, 1, 1},
        {"zero exponent length", true, true, true, true, true, 1, 0, 1},
        {"zero modulus length", true, true, true, true, true, 1, 1, 0},
        {"empty input", true, true, true, true, true, 0, 1, 1},
        {"negative input length", true, true, true, true, true, -1, 1, 1},
    };
    const std::uint8_t in[1] = {0x02};
    const std::uint8_t exp[1] = {0x03};
    const std::uint8_t mod[1] = {0x07};
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        std::uint32_t out_len = 4;
        kt::capture_stdout();
        EXPECT_EQ(rsa_exptmod(c.in ? in : nullptr, c.in_len, c.out ? out : nullptr, c.out_len ? &out_len : nullptr,
                              c.exp ? exp : nullptr, c.exp_len, c.mod ? mod : nullptr, c.mod_len),
                  -1);
        EXPECT_EQ(capture_end(), "Error: wrong input parameter for rsa operation\n");
        EXPECT_EQ(out_len, 4U);
        EXPECT_EQ(out[0], 0xEE);
    }
}

// The integer facility's codes come back unchanged, after the step's message;
// the exponent is never dumped.
TEST(RsaExptmodArgs, FacilityCodesPassThrough)
{
    const std::uint8_t in[1] = {0x00};
    const std::uint8_t exp[2] = {0x5A, 0x5A};
    const std::uint8_t mod[2] = {0x00, 0x00};
    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    std::uint32_t out_len = 4;

    kt::capture_stdout();
    EXPECT_EQ(rsa_exptmod(in, 1, out, &out_len, exp, -2, mod, 2), MP_ERR_INPUT);
    EXPECT_EQ(capture_end(), "Error: fail to read rsa e/d exponent data =>\n");

    kt::capture_stdout();
    EXPECT_EQ(rsa_exptmod(in, 1, out, &out_len, exp, 2, mod, -2), MP_ERR_INPUT);
    EXPECT_EQ(capture_end(), "Error: fail to read rsa n data =>\n0x\n");

    // A zero modulus passes the size check against a zero input but cannot
    // be reduced by.
    kt::capture_stdout();
    EXPECT_EQ(rsa_exptmod(in, 1, out, &out_len, exp, 2, mod, 2), MP_ERR_RANGE);
    EXPECT_EQ(capture_end(), "Error: fail to calculate exponent mod\n");

    EXPECT_EQ(out_len, 4U);
    EXPECT_EQ(out[0], 0xEE);
}

}  // namespace
