// The built tool run with the test-only fault injector (tests/fault) loaded:
// the Nth allocation, a given write, read, open or close failing for real,
// and the image replaced between its stages. Every run must end with a
// documented exit code and its messages, print no secret, leave no output
// file it should not, and release every block it took.
//
// The injector's allocator faults replace the allocator, which the sanitizers
// replace too: beside the sanitizers the injector is built without them, the
// tests that need them skip, and the others run with LeakSanitizer watching
// the tool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "test_util.h"

namespace {

using kt::Bytes;

constexpr const char *FAULT_LIB = KIVO_FAULT_LIB;
#ifdef KIVO_FAULT_ALLOC
constexpr bool ALLOC_FAULTS = true;
#else
constexpr bool ALLOC_FAULTS = false;
#endif

#define SKIP_WITHOUT_ALLOC_FAULTS()                                                                       \
    do {                                                                                                  \
        if (!ALLOC_FAULTS) {                                                                              \
            GTEST_SKIP() << "allocator faults are not built beside the sanitizers, which own the allocator"; \
        }                                                                                                 \
    } while (0)

// Blocks the tool left unreleased, as the injector counts them; beside the
// sanitizers LeakSanitizer fails the run itself instead.
void expect_all_released(const std::map<std::string, unsigned long> &log)
{
    if (ALLOC_FAULTS) {
        ASSERT_EQ(log.count("live="), 1U);
        // One block stays by design: standard output's buffer, which the C
        // library keeps to the end (a run that only prints its usage leaves it).
        EXPECT_LE(log.at("live="), 1U) << "blocks not released";
    }
}

using Env = std::vector<std::pair<std::string, std::string>>;

struct FaultRun {
    int status = -1;
    std::string out;                          // standard output and standard error
    std::map<std::string, unsigned long> log; // the injector's report, first number of each kind
    std::string log_text;
};

const std::vector<std::string> ARGS = {"kivo.cfg", "in.img", "out.img", "out.sig"};

// Run the tool in dir with the injector loaded and the given settings. Only
// the tool itself gets them, not the shell that starts it.
FaultRun run_faulty(const kt::TempDir &dir, const Env &env, const std::vector<std::string> &args = ARGS)
{
    const std::string log = dir.path("fault.log");
    std::remove(log.c_str());
    // Beside the sanitizers the injector comes before their run-time in the
    // load order, which they would otherwise refuse.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string cmd = "cd " + kt::shell_quote(dir.dir) + " && LD_PRELOAD=" + kt::shell_quote(FAULT_LIB) +
                      " KIVO_FAULT_LOG=" + kt::shell_quote(log) + " ASAN_OPTIONS=" +
                      kt::shell_quote(std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    for (const auto &e : env) {
        cmd += " " + e.first + "=" + kt::shell_quote(e.second);
    }
    cmd += " " + kt::shell_quote(KIVO_TOOL_PATH);
    for (const std::string &a : args) {
        cmd += " " + kt::shell_quote(a);
    }
    FaultRun r;
    r.status = kt::run_shell(cmd + " 2>&1", &r.out);
    if (kt::file_exists(log)) {
        const Bytes b = kt::read_file(log);
        r.log_text.assign(b.begin(), b.end());
        std::istringstream in(r.log_text);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t sp = line.rfind(' ');
            const std::string key = line.substr(0, sp);
            if (r.log.count(key) == 0) {
                r.log[key] = std::stoul(line.substr(sp + 1));
            }
        }
    }
    return r;
}

std::string text_of(const std::string &path)
{
    const Bytes b = kt::read_file(path);
    return std::string(b.begin(), b.end());
}

// The value of KEY in a configuration text.
std::string cfg_value(const std::string &cfg, const std::string &key)
{
    const std::size_t at = cfg.find(key + " = 0x");
    return cfg.substr(at + key.size() + 5, cfg.find('\n', at) - at - key.size() - 5);
}

Bytes pattern(std::size_t len)
{
    return kt::pattern(len, 5, 13);
}

const std::string EXAMPLES = std::string(KIVO_SOURCE_DIR) + "/examples";
const std::string SIGN_CFG = text_of(EXAMPLES + "/kivo_img_prot.cfg");
const std::string PLAIN_CFG = text_of(EXAMPLES + "/kivo_img_prot_plain.cfg");
const std::string SECRET_D = cfg_value(SIGN_CFG, "AUTH_PARAM_D");
const std::string ENC_HEX = "5ec2e7" + std::string(58, 'a');
// The demo configuration with an encryption parameter, which option 2 reads and ignores.
const std::string SIGN_CFG_ENC = SIGN_CFG + "ENC_PARAM = 0x" + ENC_HEX + "\n";

const std::string PROTECT_FAIL = "Error: fail to protect kivo image binary file (in.img)\n";
const std::string SIGN_OK = "sign image ok! (in.img -> out.img(out.sig))!!!\n";
const std::string ENCODE_FAIL = "Error: fail to peform pcks#1 pss encode for the encrypted kivo image\n";

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void expect_no_secret(const std::string &out)
{
    EXPECT_EQ(out.find(SECRET_D), std::string::npos) << "private exponent printed";
    EXPECT_EQ(out.find(ENC_HEX), std::string::npos) << "encryption parameter printed";
    std::string upper = SECRET_D;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(out.find(upper), std::string::npos) << "private exponent printed";
}

struct ExitCase {
    const char *name;
    bool sign;                // option 2 (demo key) or option 0
    std::size_t image_sz;     // a raw image
    Env env;
    int status;
    std::string tail;         // how standard output ends
    bool out_img;             // out.img is left behind
    bool out_sig;             // out.sig is left behind (partly written)
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class ExitCodes : public testing::TestWithParam<ExitCase> {};

// Every exit code the tool documents, reached by a real failure.
TEST_P(ExitCodes, EachFailureEndsWithItsCode)
{
    const ExitCase &c = GetParam();
    for (const auto &e : c.env) {
        if (e.first.rfind("KIVO_FAIL_MALLOC", 0) == 0) {
            SKIP_WITHOUT_ALLOC_FAULTS();
        }
    }
    kt::TempDir dir;
    kt::write_text(dir.path("kivo.cfg"), c.sign ? SIGN_CFG_ENC : PLAIN_CFG);
    kt::write_file(dir.path("in.img"), pattern(c.image_sz));
    const FaultRun r = run_faulty(dir, c.env);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(ends_with(r.out, c.tail)) << r.out;
    EXPECT_EQ(r.log_text.find("fired") != std::string::npos, !c.env.empty()) << r.log_text;
    EXPECT_EQ(kt::file_exists(dir.path("out.img")), c.out_img);
    EXPECT_EQ(kt::file_exists(dir.path("out.sig")), c.out_sig);
    expect_no_secret(r.out);
    expect_all_released(r.log);
}

const std::string READ_FAIL_9000 = "Error: fail to read data (9000) from kivo image binary file (in.img)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCodes,
    testing::Values(
        ExitCase{"Signed", true, 9000, {}, 0, "Succeed to verify the signature of kivo image\n" + SIGN_OK, true, true},
        // The modulus buffer is the first allocation of 256 bytes.
        ExitCase{"ModulusAllocation", true, 9000, {{"KIVO_FAIL_MALLOC_SIZE", "256"}, {"KIVO_FAIL_MALLOC_NTH", "1"}}, 254,
                 "\nError: fail to allocate memory for kivo image verification RSA2048 public key  !!!\n",
                 false, false},
        ExitCase{"ConfigurationClose", true, 9000, {{"KIVO_FAIL_FCLOSE_PATH", "kivo.cfg"}}, 253,
                 "Error: fail to close file (kivo.cfg)\nError: fail to process kivo img prot cfg file (kivo.cfg) !!!\n",
                 false, false},
        ExitCase{"SizeQueryClose", true, 9000, {{"KIVO_FAIL_FCLOSE_PATH", "in.img"}}, 252,
                 "Error: fail to close file (in.img) for getting file size\n"
                 "Error: file of kivo image binary file (in.img) is 0\n",
                 false, false},
        ExitCase{"IntakeOpen", true, 9000, {{"KIVO_FAIL_FOPEN_PATH", "in.img"}, {"KIVO_FAIL_FOPEN_NTH", "2"}}, 251,
                 "file open failed...in.img\nError: get_img_info...\n", false, false},
        ExitCase{"IntakeRead", true, 9000, {{"KIVO_FAIL_FREAD_NTH", "1"}}, 251,
                 "read image fail...\nError: get_img_info...\n", false, false},
        // The image is opened four times: size, intake, the intake's own size
        // query for a raw image, read.
        ExitCase{"ImageOpen", true, 9000, {{"KIVO_FAIL_FOPEN_PATH", "in.img"}, {"KIVO_FAIL_FOPEN_NTH", "4"}}, 249,
                 "Error: fail to open kivo image binary file (in.img)\n", false, false},
        // The padded image buffer is the one allocation of 12288 bytes.
        ExitCase{"ImageAllocation", true, 9000, {{"KIVO_FAIL_MALLOC_SIZE", "12288"}, {"KIVO_FAIL_MALLOC_NTH", "1"}}, 248,
                 "Error: fail to allocate memory for kivo image binary file\n", false, false},
        ExitCase{"ImageRead", true, 9000, {{"KIVO_FAIL_FREAD_NTH", "2"}}, 247, READ_FAIL_9000, false, false},
        ExitCase{"ImageClose", true, 9000, {{"KIVO_FAIL_FCLOSE_PATH", "in.img"}, {"KIVO_FAIL_FCLOSE_NTH", "4"}}, 246,
                 "Error: fail to close kivo image binary file (in.img)\n", false, false},
        ExitCase{"SignedImageOpen", true, 9000, {{"KIVO_FAIL_FOPEN_PATH", "out.img"}}, 245,
                 "Error: fail to open the file(out.img)\n" + PROTECT_FAIL, false, false},
        ExitCase{"SignedImageWrite", true, 9000, {{"KIVO_FAIL_FWRITE_NTH", "1"}}, 245,
                 "Error: fail to write protected image data (12288) to the file (out.img)\n" + PROTECT_FAIL, true, false},
        ExitCase{"SignatureWrite", true, 9000, {{"KIVO_FAIL_FWRITE_NTH", "3"}}, 245,
                 "Error: fail to write protected image data (12288) to the file (out.sig)\n" + PROTECT_FAIL, true, true},
        ExitCase{"SignedImageClose", true, 9000, {{"KIVO_FAIL_FCLOSE_PATH", "out.img"}}, 245,
                 "Error: fail to close the file for the protected kivo image with header (out.img)\n" + PROTECT_FAIL,
                 true, false},
        ExitCase{"PlainHeaderWrite", false, 9000, {{"KIVO_FAIL_FWRITE_NTH", "1"}}, 245,
                 "Error: fail to write header (576) to the file (out.img)\n" + PROTECT_FAIL, true, false},
        ExitCase{"PlainImageWrite", false, 9000, {{"KIVO_FAIL_FWRITE_NTH", "2"}}, 245,
                 "Error: fail to write protected image data (12288) to the file (out.img)\n" + PROTECT_FAIL, true, false},
        ExitCase{"PlainWriteAndClose", false, 9000, {{"KIVO_FAIL_FWRITE_NTH", "2"}, {"KIVO_FAIL_FCLOSE_PATH", "out.img"}},
                 245,
                 "Error: fail to write protected image data (12288) to the file (out.img)\n"
                 "Error: fail to close the file for the protected kivo image with header (out.img)\n" +
                     PROTECT_FAIL,
                 true, false}),
    [](const testing::TestParamInfo<ExitCase> &info) { return std::string(info.param.name); });

// The configuration's text, private exponent included, is in no heap block
// the tool releases: the injector scans every block on release.
TEST(SecretsInMemory, NoReleasedBlockHoldsASecret)
{
    SKIP_WITHOUT_ALLOC_FAULTS();
    kt::TempDir dir;
    kt::write_text(dir.path("kivo.cfg"), SIGN_CFG_ENC);
    kt::write_file(dir.path("in.img"), pattern(9000));
    for (const std::string &secret : {SECRET_D.substr(0, 48), SECRET_D.substr(400, 48), ENC_HEX}) {
        const FaultRun r = run_faulty(dir, {{"KIVO_SCAN_FREE", secret}});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.log.count("secret in freed block of bytes"), 0U) << r.log_text;
        // The scan does see released blocks: the image buffer holds the image.
        const Bytes img = pattern(9000);
        const FaultRun seen = run_faulty(dir, {{"KIVO_SCAN_FREE", std::string(img.begin() + 100, img.begin() + 140)}});
        EXPECT_EQ(seen.log.count("secret in freed block of bytes"), 1U) << seen.log_text;
    }
}

// The random source of the exponent blinding: its failure ends the signing
// (-7) with one line and no output; a kernel without getrandom is served by
// /dev/urandom, and when that cannot be read either the signing fails alike.
TEST(RandomSource, FailureEndsTheSigningAndUrandomStandsIn)
{
    const std::string FAILED = "Error: fail to read random bytes for exponent blinding\n" + PROTECT_FAIL;
    const struct {
        const char *name;
        Env env;
        int status;
    } cases[] = {
        {"getrandom fails", {{"KIVO_FAIL_GETENTROPY", "EIO"}}, 245},
        {"no getrandom", {{"KIVO_FAIL_GETENTROPY", "ENOSYS"}}, 0},
        {"no getrandom, no urandom", {{"KIVO_FAIL_GETENTROPY", "ENOSYS"}, {"KIVO_FAIL_FOPEN_PATH", "/dev/urandom"}}, 245},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
        kt::write_file(dir.path("in.img"), pattern(9000));
        const FaultRun r = run_faulty(dir, c.env);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.log.count("fired getentropy"), 1U) << r.log_text;
        EXPECT_TRUE(ends_with(r.out, c.status == 0 ? SIGN_OK : FAILED)) << r.out;
        EXPECT_EQ(r.out.find(ENCODE_FAIL), std::string::npos) << r.out;
        EXPECT_EQ(kt::file_exists(dir.path("out.img")), c.status == 0);
        EXPECT_EQ(kt::file_exists(dir.path("out.sig")), c.status == 0);
        expect_no_secret(r.out);
        expect_all_released(r.log);
    }
}

// The image is read on a thread of its own while it is hashed, in chunks of
// a mebibyte. Whether it is read so or in one request when no thread can
// start, the digest printed is the SHA-256 of the padded image written and
// the run signs; a read that falls short in a later chunk fails as any
// short read; option 0 starts no thread.
TEST(ReadWhileHashing, DigestIsOfTheBytesWrittenOnEveryPath)
{
    const std::size_t SIZE = 3U * 1024U * 1024U + 5000U;  // three whole chunks and a part
    const struct {
        const char *name;
        bool sign;
        Env env;
        int status;
        bool thread_refused;
    } cases[] = {
        {"reader thread", true, {}, 0, false},
        {"no thread: one read request", true, {{"KIVO_FAIL_PTHREAD", "1"}}, 0, true},
        {"short read in the third chunk", true, {{"KIVO_FAIL_FREAD_NTH", "4"}}, 247, false},
        {"short read without a thread", true, {{"KIVO_FAIL_PTHREAD", "1"}, {"KIVO_FAIL_FREAD_NTH", "2"}}, 247, true},
        {"option 0", false, {{"KIVO_FAIL_PTHREAD", "1"}}, 0, false},
    };
    const Bytes img = pattern(SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        kt::write_text(dir.path("kivo.cfg"), c.sign ? SIGN_CFG : PLAIN_CFG);
        kt::write_file(dir.path("in.img"), img);
        const FaultRun r = run_faulty(dir, c.env);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.log.count("fired pthread_create"), c.thread_refused ? 1U : 0U) << r.log_text;
        expect_all_released(r.log);
        if (c.status != 0) {
            EXPECT_TRUE(ends_with(r.out, "Error: fail to read data (" + std::to_string(SIZE) +
                                             ") from kivo image binary file (in.img)\n"))
                << r.out;
            EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
            continue;
        }
        if (!c.sign) {
            EXPECT_EQ(r.out.find("Hash for kivo header"), std::string::npos);
            continue;
        }
        const Bytes out = kt::read_file(dir.path("out.img"));
        ASSERT_GT(out.size(), SIZE + 256U);
        const Bytes padded(out.begin(), out.end() - 256);
        EXPECT_EQ(Bytes(padded.begin(), padded.begin() + static_cast<long>(SIZE)), img);
        EXPECT_EQ(Bytes(padded.begin() + static_cast<long>(SIZE), padded.end()), Bytes(padded.size() - SIZE, 0U));
        EXPECT_NE(r.out.find("Hash for kivo header + image:\n0x" + kt::to_hex(kt::sha256_of(padded)) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(ends_with(r.out, SIGN_OK)) << r.out;
    }
}

// The image replaced or grown between its intake and its read is refused.
TEST(ImageChangedWhileRead, IsRefusedWithoutOutput)
{
    struct {
        const char *name;
        Env env;
        int read_sz;  // the image size the intake saw
    } cases[] = {
        // A 608-byte loader image swapped for a larger raw image.
        {"replaced", {{"KIVO_HOOK_FOPEN_PATH", "in.img"}, {"KIVO_HOOK_FOPEN_NTH", "3"}, {"KIVO_HOOK_RENAME_FROM", "other.img"}}, 608},
        // The same file, grown in place.
        {"grown", {{"KIVO_HOOK_FOPEN_PATH", "in.img"}, {"KIVO_HOOK_FOPEN_NTH", "3"}, {"KIVO_HOOK_APPEND_BYTES", "5000"}}, 608},
        // Replaced after the size was measured, before the intake.
        {"replaced early",
         {{"KIVO_HOOK_FOPEN_PATH", "in.img"}, {"KIVO_HOOK_FOPEN_NTH", "2"}, {"KIVO_HOOK_RENAME_FROM", "other.img"}},
         20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
        Bytes loader = pattern(608);
        const std::uint8_t hdr[] = {0x88, 0x16, 0x88, 0x58, 0x60, 0x00, 0x00, 0x00};  // data size 96
        std::copy(hdr, hdr + sizeof hdr, loader.begin());
        kt::write_file(dir.path("in.img"), loader);
        kt::write_file(dir.path("other.img"), pattern(20000));
        const FaultRun r = run_faulty(dir, c.env);
        EXPECT_EQ(r.status, 247) << r.out;
        EXPECT_TRUE(ends_with(r.out, "Error: kivo image binary file (in.img) changed while it was read\n"
                                     "Error: fail to read data (" +
                                         std::to_string(c.read_sz) + ") from kivo image binary file (in.img)\n"))
            << r.out;
        EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
        EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
    }
}

// rsa_exptmod's lines when one of its allocations fails, in the order its
// allocations come.
const std::vector<std::string> EXPTMOD_FAILURES = {
    "Error: init tmp parameter for rsa operation\n",
    "Error: init tmp_key parameter for rsa operation\n",
    "Error: fail to read input data =>\n",
    "Error: fail to read rsa e/d exponent data =>\n",
    "Error: fail to read rsa n data =>\n",
    "Error: fail to calculate exponent mod\n",
};

// Which of rsa_exptmod's failure lines the output holds, if any.
std::string exptmod_failure(const std::string &out)
{
    for (const std::string &m : EXPTMOD_FAILURES) {
        if (out.find(m) != std::string::npos) {
            return m;
        }
    }
    return "";
}

// What every run with a failed allocation must show.
void check_allocation_failure(const kt::TempDir &dir, unsigned long nth, const FaultRun &r)
{
    SCOPED_TRACE("allocation " + std::to_string(nth));
    static const std::set<int> DOCUMENTED = {0, 245, 246, 247, 248, 249, 251, 252, 253, 254};
    EXPECT_EQ(DOCUMENTED.count(r.status), 1U) << r.status << "\n" << r.out;
    expect_no_secret(r.out);
    expect_all_released(r.log);
    if (r.status == 0) {
        EXPECT_TRUE(ends_with(r.out, SIGN_OK));
    } else {
        EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
        // The signed image file is written only once the signature has verified,
        // and stays only when the signature file then fails.
        if (kt::file_exists(dir.path("out.img"))) {
            EXPECT_NE(r.out.find("Error: fail to open the file(out.sig)\n"), std::string::npos) << r.out;
        }
    }
    const std::string m = exptmod_failure(r.out);
    if (!m.empty()) {
        EXPECT_EQ(r.status, 245);
        const std::string tail = ENCODE_FAIL + PROTECT_FAIL;
        EXPECT_TRUE(ends_with(r.out, tail)) << r.out;
    }
    std::remove(dir.path("out.img").c_str());
    std::remove(dir.path("out.sig").c_str());
}

class AllocationSweep : public testing::TestWithParam<int> {
protected:
    static constexpr int SHARDS = 12;
};

// Allocation N fails, for every N of the first few hundred (start-up,
// configuration, intake, encoding, the private-key operation's set-up), a
// sample of the exponentiation, and the last ones (verification, outputs).
TEST_P(AllocationSweep, EveryRunEndsCleanly)
{
    SKIP_WITHOUT_ALLOC_FAULTS();
    kt::TempDir dir;
    kt::write_text(dir.path("kivo.cfg"), SIGN_CFG_ENC);
    kt::write_file(dir.path("in.img"), pattern(9000));
    const FaultRun census = run_faulty(dir, {});
    ASSERT_EQ(census.status, 0) << census.out;
    const unsigned long total = census.log.at("allocs=");
    ASSERT_GT(total, 40U);
    std::remove(dir.path("out.img").c_str());
    std::remove(dir.path("out.sig").c_str());
    std::set<unsigned long> points;
    for (unsigned long n = 1; n <= 300; n++) {
        points.insert(n);
    }
    for (unsigned long n = 300; n < total; n += 61) {
        points.insert(n);
    }
    for (unsigned long n = total - 60; n <= total + 1; n++) {
        points.insert(n);
    }
    int i = 0;
    for (unsigned long n : points) {
        if (i++ % SHARDS != GetParam()) {
            continue;
        }
        const FaultRun r = run_faulty(dir, {{"KIVO_FAIL_MALLOC_NTH", std::to_string(n)}});
        check_allocation_failure(dir, n, r);
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, AllocationSweep, testing::Range(0, 12));

// Each allocation failure of the private-key operation, from its first
// integer to the exponentiation, ends in the signing failure (-7) with its
// message, and every failure line rsa_exptmod has for memory is reached.
TEST(AllocationFailures, EachOfTheSigningOperationEndsInItsCode)
{
    SKIP_WITHOUT_ALLOC_FAULTS();
    kt::TempDir dir;
    kt::write_text(dir.path("kivo.cfg"), SIGN_CFG_ENC);
    kt::write_file(dir.path("in.img"), pattern(9000));
    std::vector<std::string> seen;
    for (unsigned long n = 1; n < 400; n++) {
        const FaultRun r = run_faulty(dir, {{"KIVO_FAIL_MALLOC_NTH", std::to_string(n)}});
        check_allocation_failure(dir, n, r);
        const std::string m = exptmod_failure(r.out);
        if (!m.empty() && (seen.empty() || seen.back() != m)) {
            seen.push_back(m);
        }
        if (m == EXPTMOD_FAILURES.back()) {
            break;
        }
    }
    EXPECT_EQ(seen, EXPTMOD_FAILURES);
}

}  // namespace
