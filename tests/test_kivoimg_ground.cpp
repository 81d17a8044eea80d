// The companion's ground room: the status types, the SHA-256 helper, the "did you mean" suggestion,
// the signal clean-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "kivoimg/ground/kivoimg_hash.h"
#include "kivoimg/ground/kivoimg_rsakey.h"
#include "kivoimg/ground/kivoimg_signals.h"
#include "kivoimg/ground/kivoimg_status.h"
#include "kivoimg/ground/kivoimg_suggest.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "test_kivoimg_print.h"

namespace {

// The families of status never pass for one another: neither converted,
// nor compared, nor returned as each other (a slip is a build failure).
template <typename A, typename B, typename = void>
struct Comparable : std::false_type {};
template <typename A, typename B>
struct Comparable<A, B, decltype(void(std::declval<A>() == std::declval<B>()))> : std::true_type {};

static_assert(!std::is_convertible<KivoExit, int>::value && !std::is_convertible<int, KivoExit>::value,
              "an exit status is no number until main makes it one");
static_assert(!std::is_convertible<KivoCoreCode, std::int32_t>::value &&
                  !std::is_convertible<std::int32_t, KivoCoreCode>::value,
              "a module's code is taken only through tCoreCode");
static_assert(!std::is_convertible<KivoCoreCode, KivoExit>::value && !std::is_convertible<KivoExit, KivoCoreCode>::value,
              "a module's code is never an exit status");
static_assert(!Comparable<KivoExit, KivoCoreCode>::value && !Comparable<KivoExit, int>::value &&
                  !Comparable<KivoCoreCode, int>::value && !Comparable<KivoKeyFit, KivoExit>::value,
              "statuses of two families cannot be compared");
static_assert(Comparable<KivoExit, KivoExit>::value, "the detector sees a comparison that compiles");

// SHA-256 of known texts, fed to the helper in pieces that cross its zero
// block and the hash's own block; the digests are FIPS 180-4's or the
// openssl command line's.
TEST(KivoGround, HashHelperGivesTheDigestWhateverThePieces)
{
    const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    const std::vector<std::uint8_t> a_million(1000000U, 'a');
    struct Case {
        const char *name;
        const std::vector<std::uint8_t> *data;
        std::size_t piece;      // bytes per vKivoHashAdd; 0: the data whole
        std::uint64_t zeros;    // then this many zero bytes
        const char *digest;
    };
    const std::vector<std::uint8_t> none;
    const Case cases[] = {
        {"nothing", &none, 0U, 0U, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc whole", &abc, 0U, 0U, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc a byte at a time", &abc, 1U, 0U, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"a million a, in 999-byte pieces", &a_million, 999U, 0U,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"a million a whole", &a_million, 0U, 0U, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"abc and zeros to one block", &abc, 0U, 61U, "a4041e70d4b31e18edb128099f3f7ab68cab82e1207e7093542492c31f68b549"},
        {"abc and two zero blocks", &abc, 0U, 131072U,
         "64c1d07fd39c85ae65703622bdf9c66eb427bde3c267dfaf9dcea610f06dfbff"},
        {"one zero past the block", &none, 0U, 65537U, "3266304f31be278d06c3bd3eb9aa3e00c59bedec0a890de466568b0b90b0e01f"},
        {"1 MiB of zeros", &none, 0U, 1048576U, "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58"},
    };
    for (const Case &c : cases) {
        KivoHash h;
        vKivoHashBegin(&h);
        const std::size_t len = c.data->size();
        const std::size_t piece = (c.piece == 0U) ? (len == 0U ? 1U : len) : c.piece;
        for (std::size_t off = 0U; off < len; off += piece) {
            vKivoHashAdd(&h, c.data->data() + off, std::min(piece, len - off));
        }
        vKivoHashZeros(&h, c.zeros);
        std::uint8_t digest[SHA256_DIGEST_BYTES];
        ASSERT_TRUE(bKivoHashEnd(&h, digest)) << c.name;
        EXPECT_EQ(sToHex(digest, sizeof digest), c.digest) << c.name;
        if (c.piece == 0U) {
            std::uint8_t again[SHA256_DIGEST_BYTES];
            ASSERT_TRUE(bKivoHashPadded(c.data->data(), len, c.zeros, again)) << c.name;
            EXPECT_EQ(sToHex(again, sizeof again), c.digest) << c.name << " (padded)";
        }
    }
}

// A step that fails is kept: later steps do not clear it, and no digest is
// given for it.
TEST(KivoGround, HashHelperKeepsTheFirstFailedStep)
{
    KivoHash h;
    vKivoHashBegin(&h);
    vKivoHashAdd(&h, reinterpret_cast<const std::uint8_t *>("abc"), 3U);
    h.ctx.buffered = 1000U;   // a damaged context, which the hash refuses
    vKivoHashAdd(&h, reinterpret_cast<const std::uint8_t *>("d"), 1U);
    const KivoCoreCode failed = h.code;
    EXPECT_FALSE(bCoreOk(failed));
    h.ctx.buffered = 0U;
    vKivoHashZeros(&h, 10U);
    EXPECT_EQ(h.code, failed);
    std::uint8_t digest[SHA256_DIGEST_BYTES] = {};
    EXPECT_FALSE(bKivoHashEnd(&h, digest));
    EXPECT_EQ(sToHex(digest, sizeof digest), std::string(64U, '0'));
}

TEST(KivoGround, EditDistanceCountsInsertionsRemovalsAndReplacements)
{
    struct Case {
        const char *a;
        const char *b;
        std::size_t edits;
    };
    const Case cases[] = {
        {"", "", 0U},        {"sign", "sign", 0U}, {"sing", "sign", 2U},     {"sgn", "sign", 1U},
        {"signs", "sign", 1U}, {"", "info", 4U},   {"kitten", "sitting", 3U}, {"verfiy", "verify", 2U},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(uKivoEditDistance(c.a, c.b), c.edits) << c.a << " / " << c.b;
        EXPECT_EQ(uKivoEditDistance(c.b, c.a), c.edits) << c.b << " / " << c.a;
    }
}

TEST(KivoGround, ClosestNameWithinThreeEditsAndNeverTheWordItself)
{
    const char *const names[] = {"sign", "verify", "info", "keygen", "key-config"};
    struct Case {
        const char *word;
        const char *want;   // null: no suggestion
    };
    const Case cases[] = {
        {"sing", "sign"}, {"verfy", "verify"}, {"keygne", "keygen"}, {"keyconfig", "key-config"},
        {"sign", nullptr}, {"frobnicate", nullptr}, {"", nullptr},
    };
    for (const Case &c : cases) {
        const char *got = pKivoClosest(c.word, names, sizeof names / sizeof names[0]);
        EXPECT_EQ(got == nullptr ? std::string("(none)") : std::string(got),
                  c.want == nullptr ? std::string("(none)") : std::string(c.want))
            << c.word;
    }
}

// The clean-ups write their letter to this pipe, in the order they run.
int g_trace_fd = -1;
void vTraceA(int) { (void)!write(g_trace_fd, "A", 1U); }
void vTraceB(int) { (void)!write(g_trace_fd, "B", 1U); }
void vTraceC(int) { (void)!write(g_trace_fd, "C", 1U); }
const int TRACE_SIGNALS[] = {SIGTERM, SIGUSR1};

// In a child: A, B and C caught in turn, C given back, then SIGTERM. What
// ran, in order, and how the child ended.
std::string sNestedRun(int *status)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        g_trace_fd = fds[1];
        static KivoSignalCleanup a = {TRACE_SIGNALS, 2U, vTraceA, nullptr, {}, {}, {}};
        static KivoSignalCleanup b = {TRACE_SIGNALS, 1U, vTraceB, nullptr, {}, {}, {}};
        static KivoSignalCleanup c = {TRACE_SIGNALS, 2U, vTraceC, nullptr, {}, {}, {}};
        vKivoCatchSignals(&a);
        vKivoCatchSignals(&b);
        vKivoCatchSignals(&c);
        vKivoGiveBackSignals(&c);
        (void)raise(SIGTERM);
        _exit(0);
    }
    close(fds[1]);
    std::string trace;
    char ch = 0;
    while (read(fds[0], &ch, 1U) == 1) {
        trace += ch;
    }
    close(fds[0]);
    waitpid(pid, status, 0);
    return trace;
}

TEST(KivoGround, SignalCleanUpsRunLastCaughtFirstAndTheSignalStillEndsTheRun)
{
    int status = 0;
    EXPECT_EQ(sNestedRun(&status), "BA");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
