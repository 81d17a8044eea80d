// The re-signing loop under a calendar clock that stands still. The calendar
// clock that seeds the salt (the test clock) and the monotonic clock are both
// test doubles in this executable (its time() and clock_gettime() replace the
// C library's for the code linked into it), so no test waits for real time. Signing is real,
// with the exponent 1, so that the signature equals the PSS encoding; the
// platform-flow verification is a double that accepts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "crypto/rsa.h"
#include "crypto/rsa2048.h"
#include "crypto/sha256.h"
#include "prot/KivoImgProt.h"
#include "test_clock.h"
#include "test_util.h"

using kt::Bytes;

namespace {

bool g_mono_scripted = false;      // monotonic clock: 1 s further at every call
std::int64_t g_mono_sec = 1000;
int g_mono_calls = 0;

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept
{
    if (g_mono_scripted && id == CLOCK_MONOTONIC) {
        ts->tv_sec = static_cast<time_t>(g_mono_sec++);
        ts->tv_nsec = 0;
        g_mono_calls++;
        return 0;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

std::int32_t RSADecryption65537(const std::uint8_t *, const std::uint8_t *, std::uint8_t *output)
{
    std::memset(output, 0, 256);
    return 0;
}

std::int32_t pkcs_1_pss_decode_sha256(const std::uint8_t *, std::uint32_t, const std::uint8_t *, std::uint32_t,
                                      std::uint32_t, std::uint32_t, std::int32_t *verified)
{
    *verified = 1;
    return 0;
}

namespace {

class ResignClock : public testing::Test {
protected:
    void SetUp() override
    {
        img.assign(4096, 0);
        for (std::size_t i = 0; i < 2000; i++) {
            img[i] = static_cast<std::uint8_t>(i * 3 + 1);
        }
        digest = kt::sha256_of(img);
        // Exponent 1 and a modulus above every encoding: the signature is the encoding.
        n.assign(256, 0xFF);
        vInitImgProtParam(&param);
        param.prot_option = 2;
        param.cfg_flags = CFG_PROT_OPTION | CFG_AUTH_PARAM_N | CFG_AUTH_PARAM_D;
        param.auth_param_d[255] = 1;
        out_file = dir.path("out.img");
        sig_file = dir.path("out.sig");
        // A second whose salt gives a signature beginning with the ASN.1 tag,
        // followed by one whose salt does not.
        for (t0 = 1700000000;; t0++) {
            em0 = encoding_at(t0);
            if (em0[0] == 0x30 && (em1 = encoding_at(t0 + 1))[0] != 0x30) {
                break;
            }
            ASSERT_LT(t0, 1700100000) << "no colliding salt found";
        }
        g_mono_scripted = true;
        g_mono_calls = 0;
    }

    void TearDown() override
    {
        g_mono_scripted = false;
        kt::clock_values.clear();
    }

    Bytes encoding_at(time_t t)
    {
        kt::clock_values = {t};
        Bytes em(256, 0);
        std::uint32_t em_len = 256;
        kt::capture_stdout();
        EXPECT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32, 32, 2048, em.data(), &em_len), 0);
        kt::captured_stdout();
        return em;
    }

    std::int32_t protect(std::string *out)
    {
        kt::clock_calls = 0;
        kt::capture_stdout();
        const std::int32_t rc = iProtKIVOImgV10(&param, img.data(), static_cast<std::uint32_t>(img.size()),
                                                out_file.c_str(), sig_file.c_str(), n.data());
        *out = kt::captured_stdout();
        return rc;
    }

    std::string head() const { return "Hash for kivo header + image:\n0x" + kt::to_hex(digest) + "\n"; }
    static std::string pss(const Bytes &em) { return "PKCS#1 PSS for hash of kivo image:\n0x" + kt::to_hex(em) + "\n"; }

    kt::TempDir dir;
    ImgProtParam param;
    Bytes img, digest, n, em0, em1;
    time_t t0 = 0;
    std::string out_file, sig_file;
};

const std::string WARNING = "Warning: re-do signing due to data collision with asn1 signature\n";

// The calendar second never changes: after 5 s of monotonic time with the
// same encoding the signing gives up with the signing failure's code.
TEST_F(ResignClock, StopsWhenTheCalendarClockStandsStill)
{
    kt::clock_values = {t0};
    kt::write_file(out_file, Bytes(10, 0x11));
    std::string out;
    EXPECT_EQ(protect(&out), -7);
    std::string want = head();
    for (int pass = 0; pass < 5; pass++) {
        want += pss(em0) + WARNING;
    }
    want += pss(em0) +
            "Error: fail to re-do signing, the salt has not changed for 5 seconds (calendar clock stands still)\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(g_mono_calls, 6);
    // Nothing is written.
    EXPECT_EQ(kt::read_file(out_file), Bytes(10, 0x11));
    EXPECT_FALSE(kt::file_exists(sig_file));
}

// A clock that stands still for a while and then moves on: the loop goes on
// as before and signs with the new second's salt.
TEST_F(ResignClock, GoesOnWhileTheClockMoves)
{
    kt::clock_values = {t0, t0, t0, t0, t0 + 1};
    std::string out;
    ASSERT_EQ(protect(&out), 0);
    std::string want = head();
    for (int pass = 0; pass < 4; pass++) {
        want += pss(em0) + WARNING;
    }
    want += pss(em1) + "Succeed to verify the signature of kivo image\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(kt::read_file(sig_file), em1);
}

}  // namespace
