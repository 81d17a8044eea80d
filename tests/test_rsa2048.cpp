// The signing side: MGF1, PSS encoding and the private-key operation, against RFC vectors and python3.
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
    // This resets the process-wide generator, so a test that watches rand() across an encoding
    // must not call it in between.
    std::srand(static_cast<unsigned>(t));
    Bytes s(len);
    for (auto &b : s) {
        // The remainder runs from 0 to 254. The divisor and the order of one draw per byte must
        // both match the encoder, or the expected salts stop agreeing with it.
        b = static_cast<std::uint8_t>(std::rand() % 255);
    }
    return s;
}

using kt::pattern;

// Returns what was printed since the matching kt::capture_stdout(). The flush comes first because
// stdio may still hold text in its buffer, and that text would be absent from the returned string.
std::string capture_end()
{
    std::fflush(stdout);
    return kt::captured_stdout();
}

// ---------------------------------------------------------------- MGF1

struct MgfCase {
    // One mask request: hex is the complete mask, so it has 2 * len digits, and a len of 0 goes
    // with an empty string.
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
    // One SHA-256 digest yields 32 mask bytes, so the lengths cover no block at all, part of one
    // (3), exactly one (32) and one byte into a second (33). The 223 is the DB length of a
    // 2048-bit encoding, 256 - 32 - 1; it takes seven blocks, 224 bytes, of which the last byte is
    // dropped.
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
        // data() of an empty vector may be null, and a null seed is an argument error. The empty
        // seed therefore goes in as a valid pointer with length 0.
        const std::uint8_t *seed = c.seed.empty() ? &dummy : c.seed.data();
        ASSERT_EQ(pkcs_1_mgf1_sha256(seed, static_cast<std::uint32_t>(c.seed.size()), mask.data(),
                                     static_cast<std::uint32_t>(c.len)),
                  0);
        EXPECT_EQ(kt::to_hex(Bytes(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(c.len))), c.hex);
        // The buffer is eight bytes longer than the request, so its last eight bytes start right
        // behind the mask. With a length of 0 they are the whole buffer.
        EXPECT_EQ(kt::to_hex(Bytes(mask.end() - 8, mask.end())), "a5a5a5a5a5a5a5a5");
    }
}

TEST(Mgf1, NullArguments)
{
    std::uint8_t buf[4] = {0};
    // One capture spans both calls. Comparing the joined text shows that each refusal prints its
    // line exactly once.
    kt::capture_stdout();
    EXPECT_EQ(pkcs_1_mgf1_sha256(nullptr, 1U, buf, 4U), -1);
    EXPECT_EQ(pkcs_1_mgf1_sha256(buf, 1U, nullptr, 4U), -1);
    EXPECT_EQ(capture_end(), "Error: wrong input parameter for pkcs_1_mgf1_sha256 operation\n"
                             "Error: wrong input parameter for pkcs_1_mgf1_sha256 operation\n");
}

// ---------------------------------------------------------------- PSS encoding

struct EncodeCase {
    // mod_len is the modulus length in bytes, rounded up, and also the expected output length.
    // top_mask has the bits of the first byte that may be set, 0xFF >> (8 * mod_len - (mod_bits -
    // 1)): for 2046 bits that is 0xFF >> 3 = 0x1F, for 2049 bits 0xFF >> 8 = 0x00.
    std::uint32_t mod_bits;
    std::uint32_t salt_len;
    std::size_t digest_len;
    std::uint32_t mod_len;
    std::uint8_t top_mask;
    const char *expected;   // the encoding, by an independent EMSA-PSS-ENCODE
};

// Case k (from 1) runs in the clock second t = 1700000000 + k with the digest
// pattern(digest_len, t) and the salt expected_salt(t, salt_len). The expected
// encodings were made with an independent EMSA-PSS-ENCODE (RFC 8017, 9.1.1)
// in python3 hashlib, the salt drawn through ctypes from this C library's
// srand(t) and rand() % 255, and em_bits = mod_bits - 1:
//   em_len = (em_bits + 7) // 8              (257 for the 2049-bit case)
//   h = sha256(b'\0' * 8 + digest + salt)
//   db = b'\0' * (em_len - len(salt) - 34) + b'\1' + salt
//   masked = xor(db, mgf1_sha256(h, len(db))); masked[0] &= 0xFF >> (8 * em_len - em_bits)
//   encoding = masked + h + b'\xbc'
TEST(PssEncode, MatchesIndependentEncoding)
{
    // DB starts with mod_len - salt_len - 34 zero bytes: 190 in the signing call, none for a salt
    // of 222 (256 - 222 - 34) and none for 272 bits without salt (34 - 0 - 34). The sizes 2046 to
    // 2049 move the top-bit mask through the first byte and over the byte boundary.
    const std::vector<EncodeCase> cases = {
        // the signing call
        {2048, 32, 32, 256, 0x7F,
         "58c7712e2fd7dad04a6d23df6629824969703f22b7a0d5e98e8172fd8dfbe6d4539262da3d11d5f05a57a63df75fac0c"
         "478c86ac23c59246cba16988d8800cbdfecf8b7829c20bd54d4d293bb15c90b9f9a6555881bd577f2f1bfcbacf6e8456"
         "065cfa475ddaa523b23912e031618e34267747e761fda4c53cb631d4adfbc66aeb717020a31cfab07438025a38dc3001"
         "0bc014212a4d7680758d7a06034dad3e10a2f1e64245661a72e0d5fc02e6bd6a05be75e40d2dfb3837a787af38470690"
         "3b23781cd6fe9664fa8965059b0f869aa4e6d9eb8e12eabbaf3a89e0619e27ead397816cbdd34323342849977008404a"
         "fc0537844a9a12baf6296fea038f56bc"},
        {2047, 32, 32, 256, 0x3F,
         "1d6fdeb9875b4d66882fe5aa7468edfd4798cc5e353d39dc8826ff3b46181fa8c555b715b16f60493774d7923a873fc9"
         "d1fd4eef63da3d8471aed38cdbc33428fa2dbb333c474de7875049c7453e2d00cbc6722477f2937a24d33fe2dd4d5f32"
         "cd1c2e26af796e9388af28d618721b71185b945e0be8238727aeb542839588c9dc9847c6416cd739c200d1464f75cc9d"
         "8e0627f109b88e95c5f5ce517a38106ba707eefdd557fd7d62eb1cda65118a98c59d9e9b2c2c810313c9381ec8a66692"
         "075b88bc9956e0992722aa38d4593e1fa13becda6827fb65b61f3989c92f531b32698f4971b3746dd468f90c031b1002"
         "851cd88cab9f5ecc34691773e315f6bc"},
        {2046, 32, 32, 256, 0x1F,
         "1e7bf01cb3a2434a753df4f88dc1f2aaf507a74038929ccca45a899b77656ee74b5b8f108b02716a135c27af20e21b61"
         "4ed5c992a1092fb253c85a08e3e0c18d4ecfdefe7a841538140ca62708eb67e29d248e7fc0d16debfa6313924d4dd9bb"
         "29bfb90c29924b354478034c51382b942f8b48e59eefbe1f25fd723adc914598cc30a349ca5c3622bc46887ca5597ab2"
         "5a343e18574571c7170803d57adf50d7f5ca601decef85ec0bb6e57089e8e2e8c510d644849b5971f56c0876f820b18e"
         "dfd8e73572be6a1f49e0383a34f2a774a98135648f0440110450fcc947b114ea8fb8886b672c81b26ebd4c5075637b92"
         "3afeee47a0df00c2b1dc4f9bd92219bc"},
        // one byte longer than emLen: first byte cleared whole
        {2049, 32, 32, 257, 0x00,
         "007118380ad9f4a9c6abc7a3bfa208f57c8deea3f3d56a8477f89899de6a67363943b791459e1587242e461e50ab7f39"
         "7114a597ebf220ce618b3df8d544b26b66f57eb8b5d8efbe1d9b2a8494daae0aeb2f1ed83028189bd288a45d60b2ea06"
         "ff20d4fbc832a823de29bf3f9822887389c535a805d40c39d356f5b10946d014f2e942450b486640636e8643ca9d4fac"
         "ccce6c5bbfb5d80851f21df44a958179f39fdb50a2062c426b09f0e8caf0a0dc12a3214b25d462d5ce615fb83d934cf6"
         "f08e30e45b6783091ae92b19c5d74d3084a88e2cc9b457863dca04cad481459ae31544327e6346ec2c0f269d238fa5d8"
         "6cdc628148ecaa26c48318bd75e6d741bc"},
        // no salt: DB is zeros and 0x01
        {2048, 0, 32, 256, 0x7F,
         "69d4945ed5c4b16edf1992a727167e9eb46a62d76b4fc0d8de5db53e78489b17252bf6bd91e51cb0f80a1349aba075b8"
         "4c470a529aa0673f0e19fece065dd377673d8492e21d1f75fd1dffc55fa2cd43820c4b33d33aa64f89a8834544762651"
         "fe407a38157400b643537a4da7e353648a20ddebc95c6d4c121c174d9c9fdd95d240d190c7a09f109088ad0d939cdd76"
         "b1cad8837afd1c6b69c35c65c2c166badc82320510cd57b59eeb761b5b5ab0c55ef39000f460938d54df21414b1de8db"
         "977d2901bad6f3e3ae79aa54193eed05dca6d2a448904cf2d6c75c0774d9bd2bb695954aca7f639cd43e74345db33cbb"
         "936178e03513ea890c34ac35e5a0eebc"},
        // empty PS
        {2048, 222, 32, 256, 0x7F,
         "532a5e67e80ac4b4c8e4af9d0f590919fd781ca8dd45862cd6ff731f5dd75554b01809c5eb43804082258fe49034f860"
         "f1593d15707b96933dc9f710217a28129950e1e9c1daf520f238b37577373685396e63a231ba45496891fc0781de2360"
         "3aac9a7c8874352dd149b71642a482a2cce07b5cab1833857004ac729c0327ae173e7da37976d0cedcd1e546b2ba6a18"
         "388a40b64ab2ea23c5dd18d6d4f28fcd9486be756b27c275183857b2de2468e5f624f5ff7c36be44c1890151dc968930"
         "c1eef475a0c9922e9ad586bd583734dd5f9baeccde703f811cdb87767e3c084a32e07320d04c15d0297156ad65515164"
         "f4a8cdee2400ec6fb5a2b812ff8f97bc"},
        // digest hashed as given
        {2048, 32, 20, 256, 0x7F,
         "3584c1ce4b71dd352e4d50ba40763444281f2bf50b484ff2f0a156fbefe7c6e6f782013d942b4671ad9942d53892c972"
         "2769d7370456ea10975901feb08f5aaa35ae6a8f7afe9c01fe5a95197ba7e2b40bfa822cb3d2653e2c98ec684e7783f7"
         "e231451bbbf8852c2e4a08b6315e9a2bba604158f6461f0bdfc134ec1abfaa66204567e0778deeddff22562984971849"
         "9e299196366f0aa0594ad6f88ea22e76eda4af320dd2a781e773960b6c3572859536173f0865af63aa81705d521d1b4e"
         "eb74302d323dc68f3b64800f765446fec27f4bd97c3ed9668b68b00e91a4a6ea02eec0503a75834792011dbdb099b537"
         "02a19864c1f22bb55268653fb3518abc"},
        {2048, 32, 0, 256, 0x7F,
         "0e6cfeaf01ade8b717eb33d833b7f8948bc74f343a45c65f7c2b5cff3c0662535ef1cd9125e92dbe2ec911690d543ee1"
         "e381d1a9002da38233b8bfb3fe030ea8cea61c4e8668ce4a6bbe29c5574f2d9179274fe3d343d25d90aaa1aca741e0f9"
         "aaba72c42517c66e82f43083d3d84e7cb5e95a0202be895b2b437b678757ffff38a1fd67b430ac44d9405dfc4acbf94c"
         "6d4efd5f43055e4f3d89cb81c5d3e3a4b13dcbe2050377c5fadcb8a64a9e516747773d994c7a5ce827b4cc4fe9e8bd68"
         "79e3dffef3bc4f5df0a5de933444fa1cc49e9a3da0ef8ff8a5a2857fb50aaccb75457bb1b4a436a67b5a422e8393cf66"
         "631c43bc54806f50d0281dc4ba6322bc"},
        {1024, 20, 32, 128, 0x7F,
         "5a10e628035db20377d8dad005b7e21ea4ad72ff3b3c46b98ebd2e38bf14a0e9fe7d8cc6531bca51984aa77fa0dd9db1"
         "feada698cf19e0b56c98b9d7bc0175f809fa380ac8ab7acc0beabc81349860624e9fc4a9f3fd810bd99f7bc209c6960c"
         "2a71ecf532b64d5f7cdc0040743df687abfc540af69346004a76ab1053d268bc"},
        // smallest length that fits
        {272, 0, 32, 34, 0x7F,
         "51f3f8dd209164e1fc7013fd2560081c6d1bbaa82c87925a13b1b487e10fa77143bc"},
    };
    FixedClock clock(0);
    // The time is raised before each use, so the first case runs at 1700000001. Digest and salt
    // both depend on it, which ties every expected encoding to its position in the table: a new
    // case belongs at the end, since one put in the middle would shift the seconds of all cases
    // after it.
    time_t t = 1700000000;
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE("mod_bits " + std::to_string(c.mod_bits) + " salt " + std::to_string(c.salt_len) +
                     " digest " + std::to_string(c.digest_len));
        // The clock has to be set before the encoder runs, because the salt is seeded from the
        // current second.
        clock.set(++t);
        const Bytes digest = pattern(c.digest_len, static_cast<unsigned>(t));
        const std::uint8_t dummy = 0;
        // Four spare bytes behind the encoding catch a write past mod_len.
        Bytes out(c.mod_len + 4, 0x5A);
        // The length is passed both ways: on entry it is the room in the buffer, on return the
        // size of the encoding. The spare bytes are not announced, so the encoder is told exactly
        // mod_len.
        std::uint32_t out_len = c.mod_len;
        // The case with a digest length of 0 needs a non-null pointer as well, since a null digest
        // is refused.
        ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.empty() ? &dummy : digest.data(),
                                           static_cast<std::uint32_t>(digest.size()), c.salt_len, c.mod_bits,
                                           out.data(), &out_len),
                  0);
        EXPECT_EQ(out_len, c.mod_len);
        EXPECT_EQ(out[c.mod_len - 1], 0xBC);
        // The complement is taken on an int and sets the high bits too, so & 0xFF brings it back
        // to one byte. For a mask of 0x7F the test looks at bit 0x80 alone; for 0x00 it demands
        // that the whole first byte is zero.
        EXPECT_EQ(out[0] & ~c.top_mask & 0xFF, 0);
        EXPECT_EQ(kt::to_hex(Bytes(out.end() - 4, out.end())), "5a5a5a5a");
        EXPECT_EQ(kt::to_hex(Bytes(out.begin(), out.begin() + c.mod_len)), c.expected);
    }
}

// Undo the mask of a 2048-bit encoding with MGF1 and return DB.
Bytes unmask_2048(const Bytes &em)
{
    // A 2048-bit encoding is 223 bytes of masked DB, 32 bytes of hash and the 0xBC trailer, 256 in
    // all. The hash at offset 223 is the MGF1 seed, so the mask can be rebuilt from the encoding
    // alone.
    Bytes mask(223);
    EXPECT_EQ(pkcs_1_mgf1_sha256(em.data() + 223, 32U, mask.data(), 223U), 0);
    Bytes db(223);
    for (std::size_t i = 0; i < 223; i++) {
        db[i] = em[i] ^ mask[i];
    }
    // The encoder clears the top bit after masking, so the XOR leaves the mask's own top bit there
    // instead of DB's. Clearing it restores the zero that DB has in that place.
    db[0] &= 0x7F;
    return db;
}

// The salt comes from the generator seeded with the second of the encoding,
// one value modulo 255 per byte, so 0xFF never occurs.
TEST(PssEncode, SaltFollowsTheClockAndNeverHoldsFF)
{
    const Bytes digest = pattern(32, 7);
    FixedClock clock(0);
    // Forty seconds of 222 salt bytes make 8880 draws. If bytes could take all 256 values evenly,
    // about 35 of them would be 0xFF, so a changed modulus would hardly go unnoticed.
    for (time_t t = 1600000000; t < 1600000040; t++) {
        SCOPED_TRACE(t);
        clock.set(t);
        Bytes em(256);
        std::uint32_t em_len = 256;
        // A salt of 222 bytes is the longest that fits 2048 bits. DB is then the 0x01 separator
        // followed directly by the salt, which is why the salt can be cut out at offset 1.
        ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 222U, 2048U, em.data(), &em_len), 0);
        const Bytes db = unmask_2048(em);
        // This has to hold before the salt is cut out: any other first byte means that the
        // unmasking or the layout is off and the comparison below would be meaningless.
        ASSERT_EQ(db[0], 0x01);
        const Bytes salt(db.begin() + 1, db.end());
        // The expected salt is computed after the encoding, so reseeding the generator here cannot
        // influence the salt under test.
        EXPECT_EQ(salt, expected_salt(t, 222));
        for (std::uint8_t b : salt) {
            ASSERT_NE(b, 0xFF);
        }
    }
}

TEST(PssEncode, SameSecondSameEncoding)
{
    const Bytes digest = pattern(32, 9);
    // With the clock held still, the first two encodings draw the same salt and must agree byte
    // for byte. Moving it on by one second changes the seed, hence the salt, the hash and the
    // mask.
    FixedClock clock(1650000000);
    Bytes a(256), b(256), c(256);
    // Each call gets its own length variable, because the encoder writes to it.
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
    // The first value after a known seed is noted, then the same seed is set again. If the encoder
    // reseeded or drew even one value despite the salt length of 0, the next rand() would no
    // longer be expected to return that first value.
    std::srand(4242U);
    const int first = std::rand();
    std::srand(4242U);
    Bytes em(256);
    std::uint32_t em_len = 256;
    ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 0U, 2048U, em.data(), &em_len), 0);
    EXPECT_EQ(std::rand(), first);
}

// A combination that must be refused, with the complete line it prints. In that line m is the
// modulus length in bytes and s the salt length shown as a signed number.
struct LengthCase {
    std::uint32_t mod_bits;
    std::uint32_t salt_len;
    const char *message;
};

TEST(PssEncode, LengthsThatDoNotFit)
{
    // An encoding needs salt_len + 34 bytes: the salt, a 32-byte hash, the 0x01 separator and the
    // trailer. A salt of 223 needs 257 of the 256 available, and 264 bits give 33 bytes where even
    // an empty salt needs 34. The wrapping case would pass a plain 32-bit sum, as 2 is less than
    // 256, so the check has to withstand overflow.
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
        // With 300 bytes there is room for an encoding of any modulus in the table, so the refusal
        // cannot come from the output size. The code must be -2, and neither the buffer nor its
        // length may change.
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
    // One byte short of the 256 needed. This error prints nothing but reports the required size
    // through out_len, so a caller can retry with a larger buffer. That differs from the -2 case,
    // where the length stays as it was.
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
    // Each call has exactly one null pointer and is otherwise valid, so each of the three checks
    // is exercised by itself. The length and the buffer must come through all of them unchanged.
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
    // The three numbers travel as hex arguments and k as a decimal one. None may be empty, since
    // an empty string would vanish from the command line and shift the others. k must have room
    // for the result, or to_bytes raises an exception and the exit status is no longer 0.
    const std::string cmd = "python3 -c " +
                            kt::shell_quote("import sys; a = [int(v, 16) for v in sys.argv[1:4]]; "
                                            "print(pow(a[0], a[1], a[2]).to_bytes(int(sys.argv[4]), 'big').hex())") +
                            " " + kt::to_hex(x) + " " + kt::to_hex(e) + " " + kt::to_hex(n) + " " + std::to_string(k);
    std::string out;
    EXPECT_EQ(kt::run_shell(cmd, &out), 0);
    return kt::from_hex(out);
}

// Passes the vectors on as pointer and length pairs. The room in out is not taken from out.size():
// the caller states it in *out_len before the call and finds the result length there afterwards.
std::int32_t exptmod(const Bytes &in, Bytes &out, std::uint32_t *out_len, const Bytes &e, const Bytes &n)
{
    return rsa_exptmod(in.data(), static_cast<std::int32_t>(in.size()), out.data(), out_len, e.data(),
                       static_cast<std::int32_t>(e.size()), n.data(), static_cast<std::int32_t>(n.size()));
}

// The public exponent 65537 in big-endian bytes, without leading zeros.
const Bytes E65537 = {0x01, 0x00, 0x01};

// The key made by openssl for the test run.
class RsaExptmod : public testing::Test {
protected:
    // Runs once before the first test of the suite, so all of them share one directory and one
    // key. The directory is owned here, whereas key_ merely points at an object that
    // kt::shared_key() keeps.
    static void SetUpTestSuite()
    {
        dir_ = new kt::TempDir();
        key_ = &kt::shared_key();
    }
    static void TearDownTestSuite()
    {
        // Only the directory is deleted. The key is borrowed, so its pointer is just cleared.
        delete dir_;
        key_ = nullptr;
        dir_ = nullptr;
    }
    static kt::TempDir *dir_;
    static const kt::RsaKey *key_;
};

// Static data members that are not inline need a definition outside the class, or the program does
// not link.
kt::TempDir *RsaExptmod::dir_ = nullptr;
const kt::RsaKey *RsaExptmod::key_ = nullptr;

// The signing call: PSS-encode a digest, raise it to the private exponent and
// let openssl verify the result as an RSASSA-PSS signature.
TEST_F(RsaExptmod, SignatureVerifiesWithOpenssl)
{
    ASSERT_EQ(key_->n.size(), 256U);
    ASSERT_EQ(key_->d.size(), 256U);
    // A set top bit in n makes the signing step valid: the encoder clears the top bit of a
    // 2048-bit encoding, so its first byte is at most 0x7F and the encoding is smaller than n.
    // Otherwise rsa_exptmod could refuse it as too large.
    ASSERT_GE(key_->n[0], 0x80);

    const Bytes image = pattern(5000, 11);
    Bytes digest(32);
    ASSERT_EQ(sha256(image.data(), static_cast<std::uint32_t>(image.size()), digest.data()), 0);

    FixedClock clock(1710000000);
    Bytes em(256, 0);
    std::uint32_t em_len = 256;
    ASSERT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32U, 32U, 2048U, em.data(), &em_len), 0);

    // The buffer is filled with a value other than zero so that bytes left unwritten do not pass
    // for leading zeros of the signature.
    Bytes sig(256, 0xEE);
    std::uint32_t sig_len = 256;
    kt::capture_stdout();
    ASSERT_EQ(exptmod(em, sig, &sig_len, key_->d, key_->n), 0);
    EXPECT_EQ(capture_end(), "");
    EXPECT_EQ(sig_len, 256U);

    const std::string digest_path = dir_->path("digest.bin");
    const std::string sig_path = dir_->path("sig.bin");
    kt::write_file(sig_path, sig);
    // The command needs only the public half of the key. It takes the digest, not the image, as
    // input, and its salt length must equal the 32 given to the encoder. The output is thrown away
    // because the exit status carries the verdict.
    const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + kt::shell_quote(key_->pub_path) + " -in " +
                               kt::shell_quote(digest_path) + " -sigfile " + kt::shell_quote(sig_path) +
                               " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"
                               " >/dev/null 2>&1";
    kt::write_file(digest_path, digest);
    EXPECT_EQ(kt::run_shell(verify), 0);

    // The counter-check: with one bit of the digest flipped, the same command on the same
    // signature must fail. Without it, a command that accepts everything would go unnoticed.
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
    // The modulus has its top bit set, so a first byte of 0x17 keeps this full-length input below
    // it.
    below_n[0] = 0x17;
    // y has four leading zero bytes; x = y^d mod n, so x^e mod n is y again.
    Bytes y = pattern(256, 9);
    y[0] = y[1] = y[2] = y[3] = 0;
    const Bytes x = py_pow(y, key_->d, n, 256);

    // The small cases show the right alignment: 3^2 gives 255 zero bytes and 0x09, exponent 0
    // gives 255 zero bytes and 0x01, and a zero input gives zeros throughout. The padded exponent
    // must act as plain 65537.
    const std::vector<PowCase> cases = {
        {"full-size input", below_n, E65537},
        {"one-byte input and result", Bytes{0x03}, Bytes{0x02}},
        {"zero input", Bytes{0x00}, Bytes{0x05}},
        {"zero exponent", below_n, Bytes{0x00}},
        {"exponent with leading zeros", below_n, Bytes{0x00, 0x00, 0x01, 0x00, 0x01}},
    };
    for (const PowCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Filled afresh for each case: any 0xEE that survives to the left of a short result shows
        // that the leading zeros were not written.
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
    // Equality is still accepted; only an input greater than the modulus is refused. out_len holds
    // 256 from the previous call and serves here as the stated room again.
    ASSERT_EQ(exptmod(n, out, &out_len, Bytes{0x03}, n), 0);
    EXPECT_EQ(out_len, 256U);
    EXPECT_EQ(out, Bytes(256, 0));
}

// Only the modulus's significant bytes count: 255 of them give a 255-byte
// result, and the byte behind it stays as it was.
TEST_F(RsaExptmod, ModulusWithLeadingZeroByte)
{
    Bytes mod(256, 0);
    // The first 255 bytes of n move up by one behind a zero byte. The result is not an RSA modulus
    // any more, so the check is a plain power with python and not a signature.
    std::copy(key_->n.begin(), key_->n.begin() + 255, mod.begin() + 1);
    Bytes in = pattern(255, 3);
    // This keeps the 255-byte input below the shortened modulus, which starts with the top byte of
    // n.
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
    // The two inputs exceed n in different ways: all_ff has the same length but a larger value,
    // while longer is 2^2048 and needs one byte more than the modulus has.
    Bytes longer(257, 0);
    longer[0] = 0x01;
    for (const Bytes &in : {all_ff, longer}) {
        SCOPED_TRACE(in.size());
        Bytes out(256, 0xEE);
        std::uint32_t out_len = 256;
        kt::capture_stdout();
        EXPECT_EQ(exptmod(in, out, &out_len, key_->d, n), -5);
        const std::string printed = capture_end();
        // The message dumps the modulus and the input in full, both of which were passed to the
        // call as public data or data to be signed.
        EXPECT_EQ(printed, "Error: rsa n is smaller than input data\nRSA N =>\n0x" + kt::to_hex(n) +
                               "\nInput Data =>\n0x" + kt::to_hex(in) + "\n");
        // The private exponent is in use during this failure and must not show up in the
        // diagnostic output.
        EXPECT_EQ(printed.find(kt::to_hex(key_->d)), std::string::npos);
        EXPECT_EQ(out_len, 256U);
        EXPECT_EQ(out, Bytes(256, 0xEE));
    }
}

TEST_F(RsaExptmod, OutputTooSmall)
{
    Bytes in = pattern(256, 1);
    // Keeps the input below the modulus, so the output size is the one thing wrong with the call.
    in[0] = 0x10;
    Bytes out(256, 0xEE);
    std::uint32_t out_len = 255;
    kt::capture_stdout();
    // As in the encoder, the size needed is returned in out_len and the buffer stays untouched,
    // but here a message names the needed and the given size.
    EXPECT_EQ(exptmod(in, out, &out_len, Bytes{0x03}, key_->n), -6);
    EXPECT_EQ(capture_end(), "Error: incorrect output size (256, 255)\n");
    EXPECT_EQ(out_len, 256U);
    EXPECT_EQ(out, Bytes(256, 0xEE));
}

// The flags choose between a real pointer and null for each argument; the lengths are passed on as
// they stand.
struct ArgCase {
    const char *name;
    bool in, out, out_len, exp, mod;
    std::int32_t in_len, exp_len, mod_len;
};

TEST(RsaExptmodArgs, MissingOrEmptyArgumentsAreRefused)
{
    // Each row departs from a valid call in one place. With nothing wrong, the call would compute
    // 2^3 mod 7 = 1, so a -1 can be put down to that one argument.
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
    // A negative exponent length gets past the argument check, which refuses 0, and fails when the
    // exponent is read. The expected text ends after the arrow, so the 5a5a bytes must not appear.
    EXPECT_EQ(rsa_exptmod(in, 1, out, &out_len, exp, -2, mod, 2), MP_ERR_INPUT);
    EXPECT_EQ(capture_end(), "Error: fail to read rsa e/d exponent data =>\n");

    kt::capture_stdout();
    // The modulus would be dumped on failure, but with a negative length there are no bytes to
    // print and just the 0x prefix remains.
    EXPECT_EQ(rsa_exptmod(in, 1, out, &out_len, exp, 2, mod, -2), MP_ERR_INPUT);
    EXPECT_EQ(capture_end(), "Error: fail to read rsa n data =>\n0x\n");

    // A zero modulus passes the size check against a zero input but cannot
    // be reduced by.
    kt::capture_stdout();
    EXPECT_EQ(rsa_exptmod(in, 1, out, &out_len, exp, 2, mod, 2), MP_ERR_RANGE);
    EXPECT_EQ(capture_end(), "Error: fail to calculate exponent mod\n");

    // Checked once for all three calls: none of them may have touched the length or the output.
    EXPECT_EQ(out_len, 4U);
    EXPECT_EQ(out[0], 0xEE);
}

// ---------------------------------------------------------------- Exponent blinding

Bytes blind(const Bytes &d)
{
    // The output has a fixed width of the exponent's length plus RSA_BLIND_EXTRA_BYTES, whatever
    // the value. Starting len at -1 shows that the call really sets it.
    Bytes out(d.size() + RSA_BLIND_EXTRA_BYTES, 0xEE);
    std::int32_t len = -1;
    kt::capture_stdout();
    EXPECT_EQ(rsa_blind_exponent(d.data(), static_cast<std::int32_t>(d.size()), out.data(), &len), 0);
    EXPECT_EQ(capture_end(), "");
    EXPECT_EQ(len, static_cast<std::int32_t>(out.size()));
    return out;
}

// The blinded exponent is d plus a multiple of 65537 * d - 1 by a factor
// below 2^64, different at every call, and signs exactly as d does: the
// signature of the blinded exponent is the one openssl computes with d.
TEST_F(RsaExptmod, BlindedExponentSignsAsTheExponentDoes)
{
    const Bytes &d = key_->d;
    const Bytes b1 = blind(d);
    const Bytes b2 = blind(d);
    EXPECT_NE(b1, b2);
    // 65537 * d - 1 is a multiple of the order that exponents work to modulo n, so adding it q
    // times leaves the signature unchanged. The script recovers q by division: the remainder must
    // be 0, and q must not be 0, which would mean no blinding.
    const std::string check = "python3 -c " +
                              kt::shell_quote("import sys; d, b = (int(v, 16) for v in sys.argv[1:3]); "
                                              "q, r = divmod(b - d, 65537 * d - 1); "
                                              "print('ok' if r == 0 and 0 < q < 2**64 else 'bad')") +
                              " ";
    for (const Bytes &b : {b1, b2}) {
        std::string out;
        ASSERT_EQ(kt::run_shell(check + kt::to_hex(d) + " " + kt::to_hex(b), &out), 0);
        EXPECT_EQ(out, "ok\n");
    }
    // The zero byte in front keeps the block below the modulus, as both the code under test and
    // openssl's raw operation require.
    const Bytes em = kt::left_pad(pattern(255, 3), 256);
    Bytes sig(256, 0);
    std::uint32_t sig_len = 256;
    ASSERT_EQ(exptmod(em, sig, &sig_len, b1, key_->n), 0);
    // openssl applies the original exponent without padding, so the two results can be compared
    // byte for byte.
    EXPECT_EQ(sig, kt::openssl_private_op(*dir_, *key_, "-decrypt -pkeyopt rsa_padding_mode:none", em));
}

// An exponent of at most 64 bits has nothing to hide and comes back as it
// is, right-aligned; one bit more is blinded.
TEST(RsaBlindExponent, ShortExponentsComeBackAsTheyAre)
{
    // Eight 0xFF bytes are the largest 64-bit value, the upper end of the range that is left
    // alone. Zero, one and an exponent with leading zero bytes must keep their value too.
    for (const Bytes &d : {Bytes{0x00}, Bytes{0x01}, Bytes(8, 0xFF), Bytes{0x00, 0x00, 0x07, 0x01, 0x00, 0x01}}) {
        EXPECT_EQ(blind(d), kt::left_pad(d, d.size() + RSA_BLIND_EXTRA_BYTES)) << kt::to_hex(d);
    }
    // This is 2^64, the smallest value with 65 bits and so the first to be blinded.
    const Bytes nine = {0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_NE(blind(nine), kt::left_pad(nine, nine.size() + RSA_BLIND_EXTRA_BYTES));
}

TEST(RsaBlindExponent, BadArgumentsAreRefused)
{
    const std::uint8_t d[2] = {0x12, 0x34};
    std::uint8_t out[2 + RSA_BLIND_EXTRA_BYTES] = {};
    // A value that no successful call could leave here for a two-byte exponent unless
    // RSA_BLIND_EXTRA_BYTES were 3; it must survive all four refusals.
    std::int32_t len = 5;
    kt::capture_stdout();
    EXPECT_EQ(rsa_blind_exponent(nullptr, 2, out, &len), -1);
    EXPECT_EQ(rsa_blind_exponent(d, 0, out, &len), -1);
    EXPECT_EQ(rsa_blind_exponent(d, 2, nullptr, &len), -1);
    EXPECT_EQ(rsa_blind_exponent(d, 2, out, nullptr), -1);
    const std::string line = "Error: wrong input parameter for exponent blinding\n";
    EXPECT_EQ(capture_end(), line + line + line + line);
    EXPECT_EQ(len, 5);
}

}  // namespace
