#include "crypto/rsa2048.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <time.h>
#include <vector>

#include "test_util.h"

// Link-time seam for the salt generator's clock: this definition replaces the
// C library's time() for everything linked into the test executable. While a
// test has fixed the clock it returns that value, otherwise the real time.
namespace {
bool g_clock_fixed = false;
time_t g_clock_value = 0;
}  // namespace

extern "C" time_t time(time_t *t) noexcept
{
    time_t now;
    if (g_clock_fixed) {
        now = g_clock_value;
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (t != nullptr) {
        *t = now;
    }
    return now;
}

namespace {

using kt::Bytes;

// Fixes the clock the encoder seeds its salt from, for one scope.
struct FixedClock {
    explicit FixedClock(time_t t)
    {
        g_clock_fixed = true;
        g_clock_value = t;
    }
    ~FixedClock() { g_clock_fixed = false; }
    void set(time_t t) { g_clock_value = t; }
};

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

Bytes pattern(std::size_t n, unsigned seed)
{
    Bytes m(n);
    for (std::size_t i = 0; i < n; i++) {
        m[i] = static_cast<std::uint8_t>(i * 31U + seed);
    }
    return m;
}

std::string capture_end()
{
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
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
    testing::internal::CaptureStdout();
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
        testing::internal::CaptureStdout();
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
    testing::internal::CaptureStdout();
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
    testing::internal::CaptureStdout();
    EXPECT_EQ(pkcs_1_pss_encode_sha256(nullptr, 32U, 32U, 2048U, out.data(), &out_len), -1);
    EXPECT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, nullptr, &out_len), -1);
    EXPECT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, out.data(), nullptr), -1);
    const std::string line = "Error: wrong input parameter for pkcs_1_pss_encode_sha256 operation\n";
    EXPECT_EQ(capture_end(), line + line + line);
    EXPECT_EQ(out_len, 256U);
    EXPECT_EQ(out, Bytes(256, 0x33));
}

}  // namespace
