// SHA-256 against FIPS 180-4 vectors and openssl, whole and streamed.
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using kt::Bytes;

// Test message of n bytes: byte i is (7 * i + 3) mod 256.
Bytes pattern(std::size_t n)
{
    return kt::pattern(n, 3U, 7U);
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Hash through the streaming interface, cutting the message at the given
// piece lengths (the last piece takes whatever is left).
std::string stream_hex(const Bytes &m, const std::vector<std::size_t> &pieces)
{
    // The context goes through init, any number of process calls and one done. Each step's return
    // value is checked here, so callers compare just the hex string.
    sha256_context ctx;
    EXPECT_EQ(sha256_init(&ctx), 0);
    std::size_t pos = 0;
    for (std::size_t len : pieces) {
        // Clamping lets a list ask for more than the message holds; later pieces then become
        // zero-length calls.
        std::size_t n = std::min(len, m.size() - pos);
        EXPECT_EQ(sha256_process(&ctx, m.data() + pos, static_cast<std::uint32_t>(n)), 0);
        pos += n;
    }
    static const std::uint8_t dummy = 0;
    // The closing call is made even when nothing is left. A null pointer is refused for length 0
    // too, so an empty message borrows the address of dummy.
    const std::uint8_t *rest = m.empty() ? &dummy : m.data() + pos;
    EXPECT_EQ(sha256_process(&ctx, rest, static_cast<std::uint32_t>(m.size() - pos)), 0);
    Bytes out(32);
    EXPECT_EQ(sha256_done(&ctx, out.data()), 0);
    return kt::to_hex(out);
}

std::string oneshot_hex(const Bytes &m)
{
    Bytes out(32);
    static const std::uint8_t dummy = 0;
    EXPECT_EQ(sha256(m.empty() ? &dummy : m.data(), static_cast<std::uint32_t>(m.size()), out.data()), 0);
    return kt::to_hex(out);
}

struct Vector {
    const char *name;
    Bytes msg;
    const char *digest;
};

// FIPS 180-4 examples and the empty message; the lengths around the padding
// boundary use pattern(n), digests from python3 hashlib.sha256(...).hexdigest().
std::vector<Vector> vectors()
{
    // Padding adds the 0x80 marker and an eight-byte bit count. 55 bytes just fit one block, 55 +
    // 1 + 8 = 64, while 56 spill into a second; 63, 64 and 65 surround the block size itself.
    return {
        {"empty", Bytes(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"55", pattern(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {"56", pattern(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {"63", pattern(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {"64", pattern(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {"65", pattern(65), "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
    };
}

TEST(Sha256, KnownDigestsStreamedAndOneShot)
{
    for (const Vector &v : vectors()) {
        SCOPED_TRACE(v.name);
        // An empty list sends the whole message in one call, while the list of ones below sends it
        // byte by byte.
        EXPECT_EQ(stream_hex(v.msg, {}), v.digest);
        EXPECT_EQ(oneshot_hex(v.msg), v.digest);
        EXPECT_EQ(stream_hex(v.msg, std::vector<std::size_t>(v.msg.size(), 1U)), v.digest);
    }
}

TEST(Sha256, EmptyMessageWithZeroLengthProcess)
{
    sha256_context ctx;
    ASSERT_EQ(sha256_init(&ctx), 0);
    const std::uint8_t b = 0;
    ASSERT_EQ(sha256_process(&ctx, &b, 0U), 0);
    Bytes out(32);
    ASSERT_EQ(sha256_done(&ctx, out.data()), 0);
    EXPECT_EQ(kt::to_hex(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, SplitsGiveTheSameDigest)
{
    const Bytes m = pattern(1000);
    const std::string whole = stream_hex(m, {});
    EXPECT_EQ(oneshot_hex(m), whole);
    // The cuts meet the 64-byte block in different ways: 63 + 1 completes it with a single byte,
    // 100 + 28 completes the second one after two empty calls, and 200 + 56 leaves 8 bytes
    // buffered and then fills them up to 64. None of the lists but the first covers all 1000
    // bytes; the rest follows in the closing call.
    const std::vector<std::vector<std::size_t>> splits = {
        std::vector<std::size_t>(m.size(), 1U),
        {63, 1, 64, 65, 0, 127, 129},
        {1, 64, 64, 63, 2},
        {100, 0, 0, 28, 300},
        {64, 64, 64},
        {200, 56, 7},
    };
    for (const auto &s : splits) {
        EXPECT_EQ(stream_hex(m, s), whole);
    }
}

// What finishing leaves in the block shows how many compressions it took:
// with up to 55 bytes buffered the last block still holds the message tail
// and the 0x80 marker; with 56 to 63 the marker went into an earlier block
// and the last one is zeros and the bit count.
TEST(Sha256, FinishUsesOneOrTwoBlocks)
{
    for (std::size_t n : {0U, 1U, 55U, 56U, 60U, 63U}) {
        SCOPED_TRACE(n);
        const Bytes m = pattern(n);
        sha256_context ctx;
        ASSERT_EQ(sha256_init(&ctx), 0);
        // For n = 0 the vector's data() may be null, which process refuses, so the call is left
        // out.
        if (n > 0) {
            ASSERT_EQ(sha256_process(&ctx, m.data(), static_cast<std::uint32_t>(n)), 0);
        }
        Bytes out(32);
        ASSERT_EQ(sha256_done(&ctx, out.data()), 0);
        // Padding stops at offset 56, where the bit count begins, and buffered keeps that position
        // after the digest is done.
        EXPECT_EQ(ctx.buffered, 56U);
        EXPECT_EQ(ctx.bit_count, 8U * n);
        Bytes expect(64, 0);
        if (n <= 55) {
            std::copy(m.begin(), m.end(), expect.begin());
            expect[n] = 0x80;
        }
        const std::uint64_t bits = 8U * n;
        for (int i = 0; i < 8; i++) {
            // The highest byte goes first, with shifts from 56 down to 0. For n = 55 the count is
            // 440 = 0x01B8, so the block ends in 01 b8.
            expect[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        }
        EXPECT_EQ(kt::to_hex(Bytes(ctx.block, ctx.block + 64)), kt::to_hex(expect));
    }
}

// The bit count is written as a full 64-bit big-endian value.
TEST(Sha256, BitCountIsSixtyFourBitsBigEndian)
{
    sha256_context ctx;
    ASSERT_EQ(sha256_init(&ctx), 0);
    // Set by hand, since no test could hash that much data. The three bytes add 24 bits, 0x18,
    // which turns the final cd00 into cd18.
    ctx.bit_count = 0x0123456789abcd00ULL;
    const std::uint8_t b[3] = {1, 2, 3};
    ASSERT_EQ(sha256_process(&ctx, b, 3U), 0);
    Bytes out(32);
    ASSERT_EQ(sha256_done(&ctx, out.data()), 0);
    EXPECT_EQ(kt::to_hex(Bytes(ctx.block + 56, ctx.block + 64)), "0123456789abcd18");
}

TEST(Sha256, MatchesOpensslOnGeneratedData)
{
    kt::TempDir dir;
    std::uint32_t x = 0x12345678U;
    for (std::size_t n : {1U, 127U, 4096U, 100003U}) {
        SCOPED_TRACE(n);
        Bytes m(n);
        for (auto &b : m) {
            // A linear congruential generator with a fixed start, so each run hashes the same
            // data. The unsigned product wraps modulo 2^32 by definition, and the byte is taken
            // from bit 16 up because the low bits repeat after short periods.
            x = x * 1103515245U + 12345U;
            b = static_cast<std::uint8_t>(x >> 16);
        }
        const std::string path = dir.path("data.bin");
        kt::write_file(path, m);
        std::string out;
        ASSERT_EQ(kt::run_shell("openssl dgst -sha256 -r " + kt::shell_quote(path), &out), 0);
        ASSERT_GE(out.size(), 64U);
        // With -r the line begins with the digest, 64 hex digits, followed by the file name.
        const std::string expect = out.substr(0, 64);
        EXPECT_EQ(oneshot_hex(m), expect);
        EXPECT_EQ(stream_hex(m, {1, 70, 5000}), expect);
    }
}

TEST(Sha256, NullArguments)
{
    sha256_context ctx;
    std::uint8_t b = 0;
    std::uint8_t out[32];
    EXPECT_EQ(sha256_init(nullptr), -1);
    ASSERT_EQ(sha256_init(&ctx), 0);
    EXPECT_EQ(sha256_process(nullptr, &b, 1U), -1);
    // Codes differ by function and argument, so they are checked one at a time. A null message is
    // an error even with length 0, and when message and output are both null the message's code
    // wins.
    EXPECT_EQ(sha256_process(&ctx, nullptr, 1U), -2);
    EXPECT_EQ(sha256_process(&ctx, nullptr, 0U), -2);
    EXPECT_EQ(sha256_done(nullptr, out), -2);
    EXPECT_EQ(sha256_done(&ctx, nullptr), -3);
    EXPECT_EQ(sha256(nullptr, 0U, out), -2);
    EXPECT_EQ(sha256(nullptr, 1U, nullptr), -2);
    EXPECT_EQ(sha256(&b, 1U, nullptr), -3);
    EXPECT_EQ(sha256(&b, 0U, nullptr), -3);
}

TEST(Sha256, OverfullContextIsRefusedUnchanged)
{
    sha256_context ctx;
    ASSERT_EQ(sha256_init(&ctx), 0);
    const Bytes m = pattern(10);
    ASSERT_EQ(sha256_process(&ctx, m.data(), 10U), 0);
    // One more than the block can hold. Both process and done must notice this before they write
    // anything.
    ctx.buffered = 65U;
    sha256_context before;
    // Copied with memcpy, so that padding bytes inside the struct match as well and memcmp
    // compares like with like.
    std::memcpy(&before, &ctx, sizeof ctx);
    EXPECT_EQ(sha256_process(&ctx, m.data(), 10U), -3);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
    std::uint8_t out[32] = {0};
    EXPECT_EQ(sha256_done(&ctx, out), -4);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
}

// A context holding a full block compresses it before taking more input;
// finishing it straight away is refused.
TEST(Sha256, FullBlockInContext)
{
    const Bytes m = pattern(100);
    sha256_context ctx;
    ASSERT_EQ(sha256_init(&ctx), 0);
    std::memcpy(ctx.block, m.data(), 64);
    // Puts the context by hand into a state with a full block that has not been compressed yet.
    // Finishing needs at least one free byte for the 0x80 marker, hence the -4 below.
    ctx.buffered = 64U;

    sha256_context before;
    std::memcpy(&before, &ctx, sizeof ctx);
    std::uint8_t out[32] = {0};
    EXPECT_EQ(sha256_done(&ctx, out), -4);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);

    ASSERT_EQ(sha256_process(&ctx, m.data() + 64, 36U), 0);
    EXPECT_EQ(ctx.buffered, 36U);
    // bit_count covers compressed blocks alone at this point: 64 bytes make 512 bits. The 36
    // buffered bytes are added when the hash is finished, giving 800.
    EXPECT_EQ(ctx.bit_count, 512U);
    ASSERT_EQ(sha256_done(&ctx, out), 0);
    EXPECT_EQ(kt::to_hex(Bytes(out, out + 32)), oneshot_hex(m));
}

}  // namespace
