// The SHA-extensions compression against the portable one: same digests on
// the lengths around block boundaries, on unaligned input and on split feeds.

#include "crypto/sha256.h"
#include "crypto/sha256_internal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using kt::Bytes;

// Restores the path chosen at start when a test ends.
struct PathGuard {
    std::int32_t saved = sha256_get_path();
    ~PathGuard() { (void)sha256_set_path(saved); }
};

Bytes random_bytes(std::mt19937 &rng, std::size_t n)
{
    Bytes b(n);
    for (auto &x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// Digest of len bytes at p, fed in pieces of the given lengths (cycled).
std::string digest(const std::uint8_t *p, std::size_t len, const std::vector<std::uint32_t> &pieces)
{
    sha256_context ctx;
    EXPECT_EQ(sha256_init(&ctx), 0);
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < len; ++i) {
        std::size_t n = pieces.empty() ? len : pieces[i % pieces.size()];
        n = std::min(n, len - pos);
        EXPECT_EQ(sha256_process(&ctx, p + pos, static_cast<std::uint32_t>(n)), 0);
        pos += n;
    }
    Bytes out(32);
    EXPECT_EQ(sha256_done(&ctx, out.data()), 0);
    return kt::to_hex(out);
}

std::string oneshot(const std::uint8_t *p, std::size_t len)
{
    Bytes out(32);
    EXPECT_EQ(sha256(p, static_cast<std::uint32_t>(len), out.data()), 0);
    return kt::to_hex(out);
}

const std::vector<std::size_t> kLengths = {0,   1,   55,  56,  63,   64,   65,   119,  120,   127,
                                           128, 129, 191, 192, 193, 1000, 4095, 4096, 4097, 100003};

const std::vector<std::vector<std::uint32_t>> kFeeds = {
    {},                   // one call
    {1},                  // single bytes
    {63, 1, 64, 65},      // around the block length
    {7, 200, 3, 4096},    // many whole blocks straight from the input
};

}  // namespace

TEST(Sha256Paths, StartsOnTheFastestPathTheCpuRuns)
{
    const std::int32_t want = sha256_shani_supported() ? SHA256_PATH_SHANI : SHA256_PATH_PORTABLE;
    EXPECT_EQ(sha256_get_path(), want);
    PathGuard guard;
    EXPECT_EQ(sha256_set_path(SHA256_PATH_PORTABLE), 0);
    EXPECT_EQ(sha256_get_path(), SHA256_PATH_PORTABLE);
    EXPECT_EQ(sha256_set_path(7), -1);
    EXPECT_EQ(sha256_get_path(), SHA256_PATH_PORTABLE);
    EXPECT_EQ(sha256_set_path(SHA256_PATH_SHANI), sha256_shani_supported() ? 0 : -1);
}

// Both paths must give the digests of the FIPS 180-4 examples; the portable
// path is checked against openssl in the main SHA-256 tests.
TEST(Sha256Paths, ShaExtensionsMatchPortable)
{
    if (!sha256_shani_supported()) {
        GTEST_SKIP() << "this CPU has no SHA extensions: only the portable compression was tested";
    }
    PathGuard guard;
    std::mt19937 rng(20261218U);
    const Bytes data = random_bytes(rng, 100003U + 16U);
    for (std::size_t len : kLengths) {
        for (std::size_t offset : {0U, 1U, 3U, 13U}) {
            SCOPED_TRACE("length " + std::to_string(len) + ", offset " + std::to_string(offset));
            const std::uint8_t *p = data.data() + offset;
            ASSERT_EQ(sha256_set_path(SHA256_PATH_PORTABLE), 0);
            const std::string want = oneshot(p, len);
            ASSERT_EQ(sha256_set_path(SHA256_PATH_SHANI), 0);
            EXPECT_EQ(oneshot(p, len), want);
            for (const auto &feed : kFeeds) {
                EXPECT_EQ(digest(p, len, feed), want);
            }
        }
    }
}

TEST(Sha256Paths, KnownDigestsOnEveryPath)
{
    const std::string abc = "abc";
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const auto *pa = reinterpret_cast<const std::uint8_t *>(abc.data());
    const auto *pt = reinterpret_cast<const std::uint8_t *>(two.data());
    PathGuard guard;
    for (std::int32_t path : {SHA256_PATH_PORTABLE, SHA256_PATH_SHANI}) {
        if (sha256_set_path(path) != 0) {
            std::printf("note: path %d not run, this CPU lacks it\n", static_cast<int>(path));
            continue;
        }
        SCOPED_TRACE(path);
        EXPECT_EQ(oneshot(pa, abc.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(oneshot(pt, two.size()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    }
}
