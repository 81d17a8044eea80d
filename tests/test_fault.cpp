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

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "prot/KivoImgGuard.h"
#include "test_util.h"

namespace {

using kt::Bytes;

constexpr const char *FAULT_LIB = KIVO_FAULT_LIB;
#ifdef KIVO_FAULT_ALLOC
constexpr bool ALLOC_FAULTS = true;
#else
constexpr bool ALLOC_FAULTS = false;
#endif

// kivoimg's runs skip where it is not built.
#ifndef KIVOIMG_PATH
#define KIVOIMG_PATH ""
#endif
#define SKIP_WITHOUT_KIVOIMG()                                                       \
    do {                                                                             \
        if (std::string(KIVOIMG_PATH).empty()) {                                     \
            GTEST_SKIP() << "kivoimg is not built (see the configure output)";        \
        }                                                                            \
    } while (0)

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

std::string text_of(const std::string &path)
{
    const Bytes b = kt::read_file(path);
    return std::string(b.begin(), b.end());
}

struct FaultRun {
    int status = -1;
    std::string out;                          // standard output and standard error
    std::map<std::string, unsigned long> log; // the injector's report, first number of each kind
    std::string log_text;
};

const std::vector<std::string> ARGS = {"kivo.cfg", "in.img", "out.img", "out.sig"};

// The shell command that runs program in dir with the injector loaded, its
// reports going to log, and the given settings. Only the program itself gets
// them, not the shell that starts it, which it replaces (exec), so that a
// signal sent to the shell's process reaches the program.
std::string faulty_cmd(const kt::TempDir &dir, const Env &env, const std::vector<std::string> &args,
                       const std::string &program, const std::string &log)
{
    // Beside the sanitizers the injector comes before their run-time in the
    // load order, which they would otherwise refuse.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string cmd = "cd " + kt::shell_quote(dir.dir) + " && LD_PRELOAD=" + kt::shell_quote(FAULT_LIB) +
                      " KIVO_FAULT_LOG=" + kt::shell_quote(log) + " ASAN_OPTIONS=" +
                      kt::shell_quote(std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    for (const auto &e : env) {
        cmd += " " + e.first + "=" + kt::shell_quote(e.second);
    }
    cmd += " exec " + kt::shell_quote(program);
    for (const std::string &a : args) {
        cmd += " " + kt::shell_quote(a);
    }
    return cmd;
}

// The injector's report: its text, and the first number of each kind.
void read_fault_log(const std::string &log, FaultRun *r)
{
    if (!kt::file_exists(log)) {
        return;
    }
    const Bytes b = kt::read_file(log);
    r->log_text.assign(b.begin(), b.end());
    std::istringstream in(r->log_text);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t sp = line.rfind(' ');
        const std::string key = line.substr(0, sp);
        if (r->log.count(key) == 0) {
            r->log[key] = std::stoul(line.substr(sp + 1));
        }
    }
}

// Run the tool (or another program) in dir with the injector loaded and the
// given settings.
FaultRun run_faulty(const kt::TempDir &dir, const Env &env, const std::vector<std::string> &args = ARGS,
                    const std::string &program = KIVO_TOOL_PATH)
{
    const std::string log = dir.path("fault.log");
    std::remove(log.c_str());
    FaultRun r;
    r.status = kt::run_shell(faulty_cmd(dir, env, args, program, log) + " 2>&1", &r.out);
    read_fault_log(log, &r);
    return r;
}

// A run started in the background, as another process on the machine would
// run beside this one; its output and the injector's report go to files
// named after it.
struct BgRun {
    pid_t pid = -1;
    std::string out_path, log_path;
};

BgRun start_faulty(const kt::TempDir &dir, const std::string &name, const Env &env,
                   const std::vector<std::string> &args, const std::string &program = KIVO_TOOL_PATH)
{
    BgRun b;
    b.out_path = dir.path(name + ".out");
    b.log_path = dir.path(name + ".log");
    const std::string cmd = faulty_cmd(dir, env, args, program, b.log_path) + " >" + kt::shell_quote(b.out_path) +
                            " 2>&1";
    b.pid = fork();
    if (b.pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return b;
}

bool bg_exited(const BgRun &b)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(b.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == b.pid;
}

// Wait until the run has reached a point the test watches for (what()
// becomes true) or has ended; true for the point. There is no timeout: a run
// that neither gets there nor ends is a hang, which the test's own time
// limit reports.
template <typename Cond>
bool wait_until(const BgRun &b, Cond what)
{
    for (;;) {
        if (what()) {
            return true;
        }
        if (bg_exited(b)) {
            return what();
        }
        usleep(1000);
    }
}

FaultRun finish(const BgRun &b)
{
    FaultRun r;
    int st = 0;
    if (waitpid(b.pid, &st, 0) == b.pid && WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    }
    r.out = text_of(b.out_path);
    read_fault_log(b.log_path, &r);
    return r;
}

// Run A up to its hold point, start run B on the same pair, let B find A's
// lock busy (or end), then release A and see both runs through: each must
// succeed, and B must have waited for A.
void run_b_behind_held_a(const kt::TempDir &dir, const Env &a_env, const std::vector<std::string> &a_args,
                         const std::string &a_program, const std::vector<std::string> &b_args,
                         const std::string &b_program)
{
    const BgRun a = start_faulty(dir, "a", a_env, a_args, a_program);
    ASSERT_TRUE(wait_until(a, [&] { return kt::file_exists(dir.path("hold.held")); })) << text_of(a.out_path);
    const BgRun b = start_faulty(dir, "b", {}, b_args, b_program);
    wait_until(b, [&] {
        return kt::file_exists(b.log_path) && text_of(b.log_path).find("lock busy") != std::string::npos;
    });
    kt::write_text(dir.path("hold.go"), "");
    const FaultRun ra = finish(a);
    const FaultRun rb = finish(b);
    EXPECT_EQ(ra.status, 0) << ra.out;
    EXPECT_EQ(rb.status, 0) << rb.out;
    EXPECT_NE(rb.log_text.find("lock busy"), std::string::npos) << "B did not wait for A's lock";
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

// The shipped demo key as key.pem in the test's directory, for kivoimg runs.
bool copy_demo_key(const kt::TempDir &dir)
{
    return kt::run_shell("cp " + kt::shell_quote(EXAMPLES + "/demo_key.pem") + " " +
                         kt::shell_quote(dir.path("key.pem"))) == 0;
}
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

// No temporary can be made beside the outputs.
const std::pair<std::string, std::string> NO_TEMP = {"KIVO_FAIL_TEMPORARY", "1"};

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
        // Where no temporary can be made beside them, the outputs are written
        // in place, and a failure leaves what got there.
        ExitCase{"SignedImageOpen", true, 9000, {NO_TEMP, {"KIVO_FAIL_FOPEN_PATH", "out.img"}}, 245,
                 "Error: fail to open the file(out.img)\n" + PROTECT_FAIL, false, false},
        ExitCase{"SignedImageWrite", true, 9000, {NO_TEMP, {"KIVO_FAIL_FWRITE_NTH", "1"}}, 245,
                 "Error: fail to write protected image data (12288) to the file (out.img)\n" + PROTECT_FAIL, true, false},
        ExitCase{"SignatureWrite", true, 9000, {NO_TEMP, {"KIVO_FAIL_FWRITE_NTH", "3"}}, 245,
                 "Error: fail to write protected image data (12288) to the file (out.sig)\n" + PROTECT_FAIL, true, true},
        ExitCase{"SignedImageClose", true, 9000, {NO_TEMP, {"KIVO_FAIL_FCLOSE_PATH", "out.img"}}, 245,
                 "Error: fail to close the file for the protected kivo image with header (out.img)\n" + PROTECT_FAIL,
                 true, false},
        ExitCase{"PlainHeaderWrite", false, 9000, {NO_TEMP, {"KIVO_FAIL_FWRITE_NTH", "1"}}, 245,
                 "Error: fail to write header (576) to the file (out.img)\n" + PROTECT_FAIL, true, false},
        ExitCase{"PlainImageWrite", false, 9000, {NO_TEMP, {"KIVO_FAIL_FWRITE_NTH", "2"}}, 245,
                 "Error: fail to write protected image data (12288) to the file (out.img)\n" + PROTECT_FAIL, true, false},
        ExitCase{"PlainWriteAndClose", false, 9000, {NO_TEMP, {"KIVO_FAIL_FWRITE_NTH", "2"}, {"KIVO_FAIL_FCLOSE_PATH", "out.img"}},
                 245,
                 "Error: fail to write protected image data (12288) to the file (out.img)\n"
                 "Error: fail to close the file for the protected kivo image with header (out.img)\n" +
                     PROTECT_FAIL,
                 true, false},
        // Through a temporary, a failed write or rename leaves no output but
        // the signed image file already in place when the signature file fails.
        ExitCase{"StreamedSignedImageWrite", true, 9000, {{"KIVO_FAIL_FWRITE_NTH", "1"}}, 245,
                 "Error: fail to write protected image data (12288) to the file (out.img)\n" + PROTECT_FAIL, false,
                 false},
        ExitCase{"StreamedSignatureWrite", true, 9000, {{"KIVO_FAIL_FWRITE_NTH", "3"}}, 245,
                 "Error: fail to write protected image data (12288) to the file (out.sig)\n" + PROTECT_FAIL, true,
                 false},
        ExitCase{"StreamedPlainHeaderWrite", false, 9000, {{"KIVO_FAIL_FWRITE_NTH", "1"}}, 245,
                 "Error: fail to write header (576) to the file (out.img)\n" + PROTECT_FAIL, false, false},
        ExitCase{"StreamedPlainImageWrite", false, 9000, {{"KIVO_FAIL_FWRITE_NTH", "2"}}, 245,
                 "Error: fail to write protected image data (12288) to the file (out.img)\n" + PROTECT_FAIL, false,
                 false},
        ExitCase{"SignedImageRename", true, 9000, {{"KIVO_FAIL_RENAME_NTH", "1"}}, 245,
                 "Error: fail to put the file (out.img) in place (Input/output error)\n" + PROTECT_FAIL, false, false},
        ExitCase{"SignatureRename", true, 9000, {{"KIVO_FAIL_RENAME_NTH", "2"}}, 245,
                 "Error: fail to put the file (out.sig) in place (Input/output error)\n" + PROTECT_FAIL, true, false},
        ExitCase{"PlainRename", false, 9000, {{"KIVO_FAIL_RENAME_NTH", "1"}}, 245,
                 "Error: fail to put the file (out.img) in place (Input/output error)\n" + PROTECT_FAIL, false, false}),
    [](const testing::TestParamInfo<ExitCase> &info) { return std::string(info.param.name); });

// The files in dir whose names begin as either program's temporaries do.
std::vector<std::string> leftover_temps(const kt::TempDir &dir)
{
    std::string out;
    kt::run_shell("cd " + kt::shell_quote(dir.dir) + " && ls -A", &out);
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string name; std::getline(in, name);) {
        if (name.find(".kivoimg-") != std::string::npos || name.find(".kivo-sign-") != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

// The same without the output lock's names (its own, and the passing name
// of a lock file made where unnamed ones cannot be): while a run holds the
// lock, and after a SIGKILL, which leaves them by design.
std::vector<std::string> output_temps(const kt::TempDir &dir)
{
    std::vector<std::string> found = leftover_temps(dir);
    const std::string lock = OUT_LOCK_NAME;
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const std::string &name) { return name.compare(0, lock.size(), lock) == 0; }),
                found.end());
    return found;
}

bool lock_name_left(const kt::TempDir &dir)
{
    struct stat st;
    return lstat(dir.path(OUT_LOCK_NAME).c_str(), &st) == 0;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names) {
        s += n + " ";
    }
    return s;
}

// A write or a rename into place that fails leaves each output as it was
// (or absent), but the signed image file already in place when the
// signature file fails; on every way a temporary is made, none is left.
TEST(ExistingOutputs, FailedWriteKeepsTheOldFiles)
{
    const struct {
        const char *name;
        bool sign;
        const char *fault;
        const char *nth;
        bool out_new;  // out.img is the new, complete file
    } cases[] = {
        {"signed image, first write", true, "KIVO_FAIL_FWRITE_NTH", "1", false},
        {"signed image, its signature", true, "KIVO_FAIL_FWRITE_NTH", "2", false},
        {"signature file", true, "KIVO_FAIL_FWRITE_NTH", "3", true},
        {"plain header", false, "KIVO_FAIL_FWRITE_NTH", "1", false},
        {"plain image", false, "KIVO_FAIL_FWRITE_NTH", "2", false},
        {"signed image put in place", true, "KIVO_FAIL_RENAME_NTH", "1", false},
        {"signature file put in place", true, "KIVO_FAIL_RENAME_NTH", "2", true},
        {"plain image put in place", false, "KIVO_FAIL_RENAME_NTH", "1", false},
    };
    const Bytes OLD(50000U, 0x55);
    for (const Env &way : {Env{}, Env{{"KIVO_FAIL_TMPFILE", "1"}}}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (way.empty() ? ", unnamed temporary" : ", named temporary"));
            for (const bool existing : {false, true}) {
                kt::TempDir dir;
                kt::write_text(dir.path("kivo.cfg"), c.sign ? SIGN_CFG : PLAIN_CFG);
                kt::write_file(dir.path("in.img"), pattern(9000));
                if (existing) {
                    kt::write_file(dir.path("out.img"), OLD);
                    kt::write_file(dir.path("out.sig"), OLD);
                }
                Env env = way;
                env.push_back({c.fault, c.nth});
                const FaultRun r = run_faulty(dir, env);
                EXPECT_EQ(r.status, 245) << r.out;
                if (c.out_new) {
                    EXPECT_EQ(kt::read_file(dir.path("out.img")).size(), 12288U + 256U);
                } else if (existing) {
                    EXPECT_TRUE(kt::read_file(dir.path("out.img")) == OLD);
                } else {
                    EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
                }
                if (existing) {
                    EXPECT_TRUE(kt::read_file(dir.path("out.sig")) == OLD);
                } else {
                    EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
                }
                EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
            }
        }
    }
}

// Every way the outputs can be made ends with the same files: through an
// unnamed or a named temporary (a new file, the old one's mode kept), in
// place where no temporary can be made (the same file), renamed over the old
// file where it cannot be exchanged with it, and with the image read on this
// thread alone.
TEST(OutputPaths, EachWayEndsWithTheSameFiles)
{
    const struct {
        const char *name;
        Env env;
        bool same_inode;
        bool plain_fires;  // option 0 meets the fault too (it starts no thread)
    } ways[] = {
        {"unnamed temporary", {}, false, false},
        {"named temporary", {{"KIVO_FAIL_TMPFILE", "1"}}, false, true},
        {"no temporary: in place", {NO_TEMP}, true, true},
        {"no exchange: a plain rename", {{"KIVO_FAIL_EXCHANGE", "1"}}, false, true},
        {"single thread", {{"KIVO_FAIL_PTHREAD", "1"}}, false, false},
    };
    const std::size_t SIZE = 2U * 1024U * 1024U + 777U;
    Bytes padded = pattern(SIZE);
    padded.resize(SIZE + 4096U - SIZE % 4096U, 0U);
    for (const auto &w : ways) {
        for (const bool sign : {true, false}) {
            SCOPED_TRACE(std::string(w.name) + (sign ? ", option 2" : ", option 0"));
            kt::TempDir dir;
            kt::write_text(dir.path("kivo.cfg"), sign ? SIGN_CFG : PLAIN_CFG);
            kt::write_file(dir.path("in.img"), Bytes(padded.begin(), padded.begin() + static_cast<long>(SIZE)));
            kt::write_file(dir.path("out.img"), Bytes(10U, 0x55));
            kt::write_file(dir.path("out.sig"), Bytes(10U, 0x66));
            ASSERT_EQ(chmod(dir.path("out.img").c_str(), 0640), 0);
            struct stat before;
            ASSERT_EQ(stat(dir.path("out.img").c_str(), &before), 0);
            const FaultRun r = run_faulty(dir, w.env);
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.log_text.find("fired") != std::string::npos, sign ? !w.env.empty() : w.plain_fires)
                << r.log_text;
            const Bytes out = kt::read_file(dir.path("out.img"));
            if (sign) {
                ASSERT_EQ(out.size(), padded.size() + 256U);
                EXPECT_TRUE(Bytes(out.begin(), out.end() - 256) == padded);
                EXPECT_TRUE(Bytes(out.end() - 256, out.end()) == kt::read_file(dir.path("out.sig")));
            } else {
                ASSERT_EQ(out.size(), 576U + padded.size());
                EXPECT_TRUE(Bytes(out.begin() + 576, out.end()) == padded);
            }
            struct stat after;
            ASSERT_EQ(stat(dir.path("out.img").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino == before.st_ino, w.same_inode);
            EXPECT_EQ(after.st_mode & 07777, 0640U);
            EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
        }
    }
}

// A file the user may write in a sticky directory of another user's (such
// as /tmp), owned by someone else, cannot be renamed over: it is written in
// place, as it always was, for either output (run as uid 65534, for whom the
// kernel keeps the sticky rule; root it would not).
TEST(OutputPaths, AnotherUsersFileInAStickyDirectoryIsWrittenInPlace)
{
    if (kt::run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot switch to uid 65534 here";
    }
    kt::TempDir dir;
    ASSERT_EQ(chmod(dir.dir.c_str(), 0755), 0);
    kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
    kt::write_file(dir.path("in.img"), pattern(9000));
    ASSERT_EQ(mkdir(dir.path("st").c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.path("st").c_str(), 01777), 0);
    for (const char *name : {"st/out.img", "st/out.sig"}) {
        kt::write_file(dir.path(name), Bytes(10U, 0x55));
        ASSERT_EQ(chmod(dir.path(name).c_str(), 0666), 0);
    }
    std::string out;
    const int st = kt::run_shell("cd " + kt::shell_quote(dir.dir) +
                                     " && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                     kt::shell_quote(KIVO_TOOL_PATH) + " kivo.cfg in.img st/out.img st/out.sig",
                                 &out);
    EXPECT_EQ(st, 0) << out;
    const Bytes signed_img = kt::read_file(dir.path("st/out.img"));
    ASSERT_EQ(signed_img.size(), 12288U + 256U) << out;
    EXPECT_TRUE(Bytes(signed_img.end() - 256, signed_img.end()) == kt::read_file(dir.path("st/out.sig")));
    std::string left;
    kt::run_shell("ls -A " + kt::shell_quote(dir.path("st")), &left);
    EXPECT_EQ(left, "out.img\nout.sig\n");
}

// What a killed run left of one output: its old bytes, or the complete new
// file (of which the signed image's part before the signature is known).
enum class Left { OLD, NEW, OTHER };

Left left_of(const Bytes &got, const Bytes &old, const Bytes &new_body, std::size_t new_len)
{
    if (got == old) {
        return Left::OLD;
    }
    const bool b_new = got.size() == new_len && std::equal(new_body.begin(), new_body.end(), got.begin());
    return b_new ? Left::NEW : Left::OTHER;
}

// The run killed at each of its output steps (every write, link, rename and
// removal),
// over existing outputs: each file is old or complete, and the pair is old or
// new, unless the run died between the two renames (a new OUT beside the old
// SIG). A named temporary may be left by a kill between its link and its
// rename (or, over an existing file, the old one after the exchange).
TEST(KilledRun, LeavesEachOutputOldOrComplete)
{
    const std::size_t SIZE = 2U * 1024U * 1024U + 5000U;  // three pieces
    Bytes padded = pattern(SIZE);
    padded.resize(SIZE + 4096U - SIZE % 4096U, 0U);
    const Bytes OLD_OUT(70000U, 0x55);
    const Bytes OLD_SIG(256U, 0x66);
    for (const Env &way : {Env{}, Env{{"KIVO_FAIL_TMPFILE", "1"}}}) {
        for (const bool sign : {true, false}) {
            SCOPED_TRACE(std::string(sign ? "option 2" : "option 0") + (way.empty() ? ", unnamed" : ", named"));
            const std::size_t out_len = sign ? padded.size() + 256U : 576U + padded.size();
            std::vector<std::pair<Left, Left>> seen;
            for (unsigned long step = 1U;; step++) {
                SCOPED_TRACE("killed at step " + std::to_string(step));
                ASSERT_LT(step, 100U) << "the run never ended";
                kt::TempDir dir;
                kt::write_text(dir.path("kivo.cfg"), sign ? SIGN_CFG : PLAIN_CFG);
                kt::write_file(dir.path("in.img"), Bytes(padded.begin(), padded.begin() + static_cast<long>(SIZE)));
                kt::write_file(dir.path("out.img"), OLD_OUT);
                kt::write_file(dir.path("out.sig"), OLD_SIG);
                Env env = way;
                env.push_back({"KIVO_KILL_STEP_NTH", std::to_string(step)});
                const FaultRun r = run_faulty(dir, env);
                const Bytes out = kt::read_file(dir.path("out.img"));
                const Bytes sig = kt::read_file(dir.path("out.sig"));
                const Left out_left = left_of(out, OLD_OUT, sign ? padded : Bytes(), out_len);
                const Left sig_left = sign ? left_of(sig, OLD_SIG, Bytes(), 256U) : Left::OLD;
                EXPECT_NE(out_left, Left::OTHER) << "out.img of " << out.size() << " bytes";
                EXPECT_NE(sig_left, Left::OTHER) << "out.sig of " << sig.size() << " bytes";
                if (!sign && out_left == Left::NEW) {
                    EXPECT_TRUE(Bytes(out.begin() + 576, out.end()) == padded);
                }
                if (sign && out_left == Left::NEW && sig_left == Left::NEW) {
                    EXPECT_TRUE(Bytes(out.end() - 256, out.end()) == sig) << "the pair is two runs'";
                }
                EXPECT_LE(output_temps(dir).size(), 1U) << joined(leftover_temps(dir));
                if (r.log.count("kill step") == 0) {
                    EXPECT_EQ(r.status, 0) << r.out;
                    EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
                    EXPECT_EQ(out_left, Left::NEW);
                    EXPECT_EQ(sig_left, sign ? Left::NEW : Left::OLD);
                    break;
                }
                EXPECT_NE(r.status, 0);
                seen.push_back({out_left, sig_left});
            }
            // The last output put in place ends the run but for the removal
            // of the file it replaced: a run killed before that leaves the
            // old SIG, and the old OUT until OUT is in place (the new one
            // from then on, beside the old SIG); option 0 has nothing after.
            ASSERT_GE(seen.size(), 3U);
            const Left last_new = sign ? seen.back().second : seen.back().first;
            EXPECT_EQ(last_new, Left::NEW) << "killed at the removal of the replaced file";
            for (std::size_t i = 0; i + 1U < seen.size(); i++) {
                EXPECT_EQ(seen[i].second, Left::OLD) << "step " << i + 1U;
                EXPECT_TRUE(i == 0U || seen[i].first == Left::NEW || seen[i - 1U].first == Left::OLD) << "step " << i + 1U;
                EXPECT_TRUE(sign || seen[i].first == Left::OLD) << "step " << i + 1U;
            }
            EXPECT_EQ(seen.front().first, Left::OLD);
        }
    }
}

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

// Two runs writing the same pair: run A is held between its two files (the
// signed image closed, the signature file not yet opened) while run B
// starts; B must wait for A's lock. Then A goes on, and the pair left on
// disk is one run's: the signed image ends with the signature file, and its
// body is that run's image. Without the lock B would write both files
// meanwhile and A's signature would end beside B's image.
TEST(RacingRuns, LeaveOneRunsMatchingPair)
{
    for (const bool sign : {true, false}) {
        SCOPED_TRACE(sign ? "option 2" : "option 0");
        kt::TempDir dir;
        kt::write_text(dir.path("kivo.cfg"), sign ? SIGN_CFG : PLAIN_CFG);
        kt::write_file(dir.path("a.img"), kt::pattern(9000, 1, 3));
        kt::write_file(dir.path("b.img"), kt::pattern(9000, 2, 5));
        // A is held before it puts its first output in place (the lock taken).
        ASSERT_NO_FATAL_FAILURE(run_b_behind_held_a(
            dir, {{"KIVO_HOLD_FILE", dir.path("hold")}, {"KIVO_HOLD_RENAME_NTH", "1"}},
            {"kivo.cfg", "a.img", "out.img", "out.sig"}, KIVO_TOOL_PATH, {"kivo.cfg", "b.img", "out.img", "out.sig"},
            KIVO_TOOL_PATH));

        // B came last: its pair stands.
        Bytes padded = kt::pattern(9000, 2, 5);
        padded.resize(12288, 0);
        const Bytes out = kt::read_file(dir.path("out.img"));
        if (sign) {
            const Bytes sig = kt::read_file(dir.path("out.sig"));
            ASSERT_EQ(sig.size(), 256U);
            ASSERT_EQ(out.size(), padded.size() + 256U);
            EXPECT_TRUE(Bytes(out.begin(), out.begin() + 12288) == padded) << "the signed image is not B's";
            EXPECT_TRUE(Bytes(out.begin() + 12288, out.end()) == sig) << "the signature file is not the signed image's";
        } else {
            ASSERT_EQ(out.size(), 576U + padded.size());
            EXPECT_TRUE(Bytes(out.begin() + 576, out.end()) == padded) << "the plain image is not B's";
        }
    }
}

std::vector<std::string> leftover_temps(const kt::TempDir &dir);
std::string joined(const std::vector<std::string> &names);

// Hold the lock of dir as a run writing there does: a file of its own,
// write-locked, under the lock's name. The descriptor, or -1.
int hold_dir_lock(const kt::TempDir &dir)
{
    const int fd = open(dir.path(".kivoimg-lock").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// As the holder lets go: the name first.
void release_dir_lock(const kt::TempDir &dir, int fd)
{
    if (fd >= 0) {
        unlink(dir.path(".kivoimg-lock").c_str());
        close(fd);
    }
}

// The wait for another run's lock is bounded: with the directory locked
// throughout (here by the test), the run gives up with a message naming the
// lock and writes nothing; the sleeps are skipped, so the minute of
// requested sleep passes at once. Where the file system cannot lock, the run
// goes on unlocked.
TEST(OutputLock, WaitIsBoundedAndAbsentLocksAreNoFailure)
{
    struct {
        const char *name;
        bool sign;
        bool held;  // the test holds the lock
        Env env;
        int status;
    } cases[] = {
        {"signed, lock held", true, true, {{"KIVO_SKIP_SLEEP", "1"}}, 245},
        {"plain, lock held", false, true, {{"KIVO_SKIP_SLEEP", "1"}}, 245},
        {"signed, cannot lock", true, false, {{"KIVO_FAIL_LOCK", "1"}}, 0},
        {"plain, cannot lock", false, false, {{"KIVO_FAIL_LOCK", "1"}}, 0},
        {"signed, cannot lock a named file", true, false, {{"KIVO_FAIL_LOCK", "1"}, {"KIVO_FAIL_TMPFILE", "1"}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        kt::write_text(dir.path("kivo.cfg"), c.sign ? SIGN_CFG : PLAIN_CFG);
        kt::write_file(dir.path("in.img"), pattern(9000));
        const int held = c.held ? hold_dir_lock(dir) : -1;
        if (c.held) {
            ASSERT_GE(held, 0);
        }
        const FaultRun r = run_faulty(dir, c.env);
        release_dir_lock(dir, held);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.held) {
            EXPECT_NE(r.out.find("Error: fail to lock the directory (.) of the output file (out.img): another run "
                                 "has held the lock for 60 seconds\n" +
                                 PROTECT_FAIL),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_TRUE(ends_with(r.out, c.sign ? SIGN_OK : "sign image ok! (in.img -> out.img(out.sig))!!!\n"))
                << r.out;
            EXPECT_NE(r.log_text.find("fired lock"), std::string::npos) << "the lock was not tried";
            EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
        }
        EXPECT_EQ(kt::file_exists(dir.path("out.img")), !c.held);
        EXPECT_EQ(kt::file_exists(dir.path("out.sig")), !c.held && c.sign);
    }
}

// The process that reads the configuration (and its private exponent) is no
// longer dumpable and has no room for a core file, whatever the limits it
// was started with.
TEST(CoreDumps, NeitherProgramIsDumpableOnceItReadsSecrets)
{
    SKIP_WITHOUT_KIVOIMG();
    kt::TempDir dir;
    kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
    kt::write_file(dir.path("in.img"), pattern(9000));
    ASSERT_TRUE(copy_demo_key(dir));
    const struct {
        const char *program;
        std::vector<std::string> args;
        const char *secret;  // the file whose open is watched
    } cases[] = {
        {KIVO_TOOL_PATH, ARGS, "kivo.cfg"},
        {KIVOIMG_PATH, {"sign", "--key", "key.pem", "in.img", "k.img", "k.sig", "--allow-demo-key"}, "key.pem"},
        {KIVOIMG_PATH, {"sign", "--key", "kivo.cfg", "in.img", "k.img", "k.sig", "--allow-demo-key"}, "kivo.cfg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.secret);
        const FaultRun r = run_faulty(dir, {{"KIVO_REPORT_DUMPABLE_PATH", c.secret}}, c.args, c.program);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_GE(r.log.count("dumpable="), 1U) << r.log_text;
        // Every report (the first kept) says so.
        EXPECT_EQ(r.log.at("dumpable="), 0U) << r.log_text;
        EXPECT_EQ(r.log.at("core limit="), 0U) << r.log_text;
        EXPECT_EQ(r.log_text.find("dumpable= 1"), std::string::npos) << r.log_text;
    }
}

// ---- kivoimg ----

// A hexadecimal block under "name:" in `openssl rsa -text`.
Bytes rsa_text_field(const std::string &text, const std::string &name)
{
    const std::size_t at = text.find("\n" + name + ":\n");
    std::string hex;
    for (std::size_t i = at + name.size() + 3; i < text.size() && text[i] != '\n';) {
        const std::size_t end = text.find('\n', i);
        const std::string line = text.substr(i, end - i);
        if (line.empty() || line[0] != ' ') {
            break;
        }
        hex += line;
        i = end + 1;
    }
    Bytes b = kt::from_hex(hex);
    while (b.size() > 1 && b[0] == 0) {
        b.erase(b.begin());
    }
    return b;
}

std::string hex_of_text(const std::string &t)
{
    return kt::to_hex(Bytes(t.begin(), t.end()));
}

// Pieces of a PEM private key, as the injector's binary scan takes them: lines
// of its base64 text, and pieces of d, p and q both most significant byte
// first (DER) and least significant first (the integers' words), and of d in
// hexadecimal as a configuration holds it.
std::string pem_key_pieces(const std::string &pem_path)
{
    std::string text;
    EXPECT_EQ(kt::run_shell("openssl rsa -in " + kt::shell_quote(pem_path) + " -noout -text 2>/dev/null", &text), 0);
    std::vector<std::string> pieces;
    std::istringstream pem(text_of(pem_path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(pem, line);) {
        if (line.size() == 64) {
            lines.push_back(line);
        }
    }
    for (const std::size_t i : {std::size_t{1}, lines.size() / 2, lines.size() - 2}) {
        pieces.push_back(hex_of_text(lines.at(i)));
    }
    for (const char *field : {"privateExponent", "prime1", "prime2"}) {
        const Bytes be = rsa_text_field(text, field);
        const Bytes le(be.rbegin(), be.rend());
        pieces.push_back(kt::to_hex(Bytes(be.begin() + 32, be.begin() + 64)));
        pieces.push_back(kt::to_hex(Bytes(le.begin() + 32, le.begin() + 64)));
    }
    const std::string d_hex = kt::to_hex(rsa_text_field(text, "privateExponent"));
    pieces.push_back(hex_of_text(d_hex.substr(128, 48)));
    std::string joined;
    for (const std::string &p : pieces) {
        joined += (joined.empty() ? "" : ",") + p;
    }
    return joined;
}

// Every subcommand that loads a PEM private key (PKCS#8 and PKCS#1 forms)
// releases no heap block that holds a piece of it: libcrypto's blocks are
// wiped on release, and kivoimg keeps no unwiped copy of the file.
TEST(SecretsInMemory, KivoimgReleasesNoPieceOfAPemKey)
{
    SKIP_WITHOUT_KIVOIMG();
    SKIP_WITHOUT_ALLOC_FAULTS();
    kt::TempDir dir;
    ASSERT_EQ(kt::run_shell("cd " + kt::shell_quote(dir.dir) + " && openssl genrsa -out pkcs8.pem 2048 2>/dev/null && "
                            "openssl rsa -in pkcs8.pem -traditional -out pkcs1.pem 2>/dev/null"),
              0);
    kt::write_file(dir.path("in.img"), pattern(9000));
    ASSERT_EQ(kt::run_program(KIVOIMG_PATH, {"sign", "--key", "pkcs8.pem", "in.img", "ref.img", "ref.sig", "--allow-demo-key"}, dir.dir).status,
              0);
    const std::vector<std::vector<std::string>> runs = {
        {"sign", "--key", "KEY", "in.img", "out.img", "out.sig", "--allow-demo-key"},
        {"key-config", "--key", "KEY", "-o", "x.cfg", "--force"},
        {"verify", "--key", "KEY", "in.img", "ref.sig"},
        {"info", "--key", "KEY", "in.img"},
        {"attach", "--key", "KEY", "in.img", "ref.sig", "a.img", "a.sig", "--allow-demo-key"},
    };
    for (const std::string key : {"pkcs8.pem", "pkcs1.pem"}) {
        const std::string pieces = pem_key_pieces(dir.path(key));
        for (std::vector<std::string> args : runs) {
            args[2] = key;
            SCOPED_TRACE(args[0] + " " + key);
            const FaultRun r = run_faulty(dir, {{"KIVO_SCAN_FREE_HEX", pieces}}, args, KIVOIMG_PATH);
            // info finds no signature in a plain image: status 1.
            EXPECT_EQ(r.status, args[0] == "info" ? 1 : 0) << r.out;
            EXPECT_EQ(r.log.count("secret in freed block of bytes"), 0U) << r.log_text;
        }
    }
    // The scan does see released blocks: the image is read into one.
    const Bytes img = pattern(9000);
    std::vector<std::string> sign = runs[0];
    sign[2] = "pkcs8.pem";
    const FaultRun seen = run_faulty(dir, {{"KIVO_SCAN_FREE_HEX", kt::to_hex(Bytes(img.begin() + 100, img.begin() + 140))}},
                                     sign, KIVOIMG_PATH);
    EXPECT_EQ(seen.log.count("secret in freed block of bytes"), 1U) << seen.log_text;
}


// A signed pair of a run: OUT is the padded image and SIG, SIG the signature.
void expect_matching_pair(const kt::TempDir &dir, const Bytes &image, const std::string &out, const std::string &sig)
{
    Bytes padded = image;
    padded.resize((image.size() + 4095) / 4096 * 4096, 0);
    const Bytes o = kt::read_file(dir.path(out));
    const Bytes s = kt::read_file(dir.path(sig));
    ASSERT_EQ(s.size(), 256U);
    ASSERT_EQ(o.size(), padded.size() + 256U);
    EXPECT_TRUE(Bytes(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(padded.size())) == padded)
        << "the signed image is not the last run's";
    EXPECT_TRUE(Bytes(o.begin() + static_cast<std::ptrdiff_t>(padded.size()), o.end()) == s)
        << "the signature file is not the signed image's";
}

// Racing runs on one pair, of kivoimg or of the signing tool beside it: run A
// is held with its pair half in place (kivoimg between its two renames, the
// tool between its two files) while run B starts and must wait for A's lock;
// then A goes on, and B's complete pair is what stands.
TEST(RacingRuns, KivoimgLeavesOneRunsMatchingPair)
{
    SKIP_WITHOUT_KIVOIMG();
    const std::vector<std::string> kivo_a = {"sign", "--key", "key.pem", "a.img", "out.img", "out.sig", "--allow-demo-key"};
    const std::vector<std::string> kivo_b = {"sign", "--key", "key.pem", "b.img", "out.img", "out.sig", "--allow-demo-key"};
    const struct {
        const char *name;
        std::string a_program;
        std::vector<std::string> a_args;
        Env a_hold;
        std::string b_program;
        std::vector<std::string> b_args;
        const char *out = "out.img";
        const char *sig = "out.sig";
    } cases[] = {
        {"kivoimg, kivoimg", KIVOIMG_PATH, kivo_a, {{"KIVO_HOLD_RENAME_NTH", "2"}}, KIVOIMG_PATH, kivo_b},
        {"tool, kivoimg", KIVO_TOOL_PATH, {"kivo.cfg", "a.img", "out.img", "out.sig"},
         {{"KIVO_HOLD_RENAME_NTH", "2"}}, KIVOIMG_PATH, kivo_b},
        {"kivoimg, tool", KIVOIMG_PATH, kivo_a, {{"KIVO_HOLD_RENAME_NTH", "2"}}, KIVO_TOOL_PATH,
         {"kivo.cfg", "b.img", "out.img", "out.sig"}},
        // OUT a link to a file not made yet in another directory: the tool
        // locks the directory the file is made in, as kivoimg does.
        {"tool, kivoimg, OUT a link to a new file", KIVO_TOOL_PATH, {"kivo.cfg", "a.img", "link.img", "sub/out.sig"},
         {{"KIVO_HOLD_RENAME_NTH", "2"}}, KIVOIMG_PATH,
         {"sign", "--key", "key.pem", "b.img", "link.img", "sub/out.sig", "--allow-demo-key"}, "sub/out.img", "sub/out.sig"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
        ASSERT_TRUE(copy_demo_key(dir));
        kt::write_file(dir.path("a.img"), kt::pattern(9000, 1, 3));
        kt::write_file(dir.path("b.img"), kt::pattern(9000, 2, 5));
        ASSERT_EQ(mkdir(dir.path("sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("sub/out.img", dir.path("link.img").c_str()), 0);
        Env hold = c.a_hold;
        hold.push_back({"KIVO_HOLD_FILE", dir.path("hold")});
        ASSERT_NO_FATAL_FAILURE(run_b_behind_held_a(dir, hold, c.a_args, c.a_program, c.b_args, c.b_program));
        expect_matching_pair(dir, kt::pattern(9000, 2, 5), c.out, c.sig);
        EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
    }
}

// When the second rename fails, the first output is put back as it was (a
// file that existed before is back, a new one is removed again) and the
// message says so; no temporary stays.
TEST(FailedRename, PutsTheFirstOutputBack)
{
    SKIP_WITHOUT_KIVOIMG();
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "outputs existed" : "new outputs");
        kt::TempDir dir;
        ASSERT_TRUE(copy_demo_key(dir));
        kt::write_file(dir.path("in.img"), pattern(9000));
        if (existed) {
            kt::write_file(dir.path("out.img"), Bytes(1000, 0x11));
            kt::write_file(dir.path("out.sig"), Bytes(256, 0x22));
        }
        const FaultRun r = run_faulty(dir, {{"KIVO_FAIL_RENAME_NTH", "2"}},
                                      {"sign", "--key", "key.pem", "in.img", "out.img", "out.sig", "--allow-demo-key"}, KIVOIMG_PATH);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.log_text.find("fired rename 2"), std::string::npos) << r.log_text;
        EXPECT_NE(r.out.find("out.sig: cannot move the written file into place"), std::string::npos) << r.out;
        if (existed) {
            EXPECT_NE(r.out.find("out.img is back as it was"), std::string::npos) << r.out;
            EXPECT_EQ(kt::read_file(dir.path("out.img")), Bytes(1000, 0x11));
            EXPECT_EQ(kt::read_file(dir.path("out.sig")), Bytes(256, 0x22));
        } else {
            EXPECT_NE(r.out.find("out.img is removed again"), std::string::npos) << r.out;
            EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
            EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
        }
        EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
    }
}

// A failed rename after an output was written through (a device): the
// message says what that output got, and the regular one is as it was.
TEST(FailedRename, NamesTheOutputsWrittenThrough)
{
    SKIP_WITHOUT_KIVOIMG();
    kt::TempDir dir;
    ASSERT_TRUE(copy_demo_key(dir));
    kt::write_file(dir.path("in.img"), pattern(9000));
    kt::write_file(dir.path("out.img"), Bytes(1000, 0x11));
    const FaultRun r = run_faulty(dir, {{"KIVO_FAIL_RENAME_NTH", "1"}},
                                  {"sign", "--key", "key.pem", "in.img", "out.img", "/dev/null", "--allow-demo-key"}, KIVOIMG_PATH);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.log_text.find("fired rename 1"), std::string::npos) << r.log_text;
    EXPECT_NE(r.out.find("out.img: cannot move the written file into place"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no regular output was changed; /dev/null was written through already"), std::string::npos)
        << r.out;
    EXPECT_EQ(kt::read_file(dir.path("out.img")), Bytes(1000, 0x11));
    EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
}

// kivoimg's wait for the lock is bounded too: it gives up with a message
// that says what stands, and puts nothing in place.
TEST(OutputLock, KivoimgWaitIsBounded)
{
    SKIP_WITHOUT_KIVOIMG();
    const struct {
        const char *sig;
        const char *stands;
    } cases[] = {
        {"out.sig", "for 60 seconds; no output was changed\n"},
        {"/dev/null", "for 60 seconds; no regular output was changed; /dev/null was written through already\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sig);
        kt::TempDir dir;
        ASSERT_TRUE(copy_demo_key(dir));
        kt::write_file(dir.path("in.img"), pattern(9000));
        const int held = hold_dir_lock(dir);
        ASSERT_GE(held, 0);
        const FaultRun r = run_faulty(dir, {{"KIVO_SKIP_SLEEP", "1"}},
                                      {"sign", "--key", "key.pem", "in.img", "out.img", c.sig, "--allow-demo-key"}, KIVOIMG_PATH);
        release_dir_lock(dir, held);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("locked by another run that writes there, " + std::string(c.stands)), std::string::npos)
            << r.out;
        EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
        EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
        EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
    }
}

// A user who can only read the output directory (uid nobody, switched with
// setpriv) takes every lock open to it: flock on the directory, and shared
// locks (flock and fcntl) on each file it can open there, an earlier output
// among them. A lock name left by a run ended by SIGKILL stands beside
// (mode 0600, so the reader cannot open it). Neither delays a run of either
// program: the wait would run out at once (sleeps skipped) and fail.
TEST(OutputLock, OnlyWritersCanHoldOrDelayIt)
{
    // The system's python3: one in a user's own tree may be closed to nobody.
    if (kt::run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups env PATH=/usr/bin:/bin python3 -c "
                      "'import fcntl; fcntl.F_OFD_SETLK' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "setpriv cannot run python3 as uid 65534 here (not root, or no system python3): the "
                        "read-only user is not tried";
    }
    const char *holder = R"PY(
import fcntl, os, struct, sys, time
d = sys.argv[1]
held = [os.open(d, os.O_RDONLY)]
fcntl.flock(held[0], fcntl.LOCK_EX)
for n in os.listdir(d):
    try:
        fd = os.open(os.path.join(d, n), os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        continue
    for lock in (lambda: fcntl.flock(fd, fcntl.LOCK_SH),
                 lambda: fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_RDLCK, 0, 0, 0, 0))):
        try:
            lock()
        except OSError:
            pass
    held.append(fd)
try:
    os.open(os.path.join(d, ".kivoimg-lock"), os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
    print("made the lock name")
except OSError:
    pass
open(sys.argv[2], "w").write("held %d\n" % len(held))
time.sleep(3600)
)PY";
    SKIP_WITHOUT_KIVOIMG();
    const struct {
        const char *name;
        bool kivoimg;
        bool stale;  // a lock name left by a killed run
    } cases[] = {
        {"signing tool", false, false},
        {"signing tool, stale lock name", false, true},
        {"kivoimg", true, false},
        {"kivoimg, stale lock name", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        ASSERT_EQ(chmod(dir.dir.c_str(), 0755), 0);
        kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
        ASSERT_TRUE(copy_demo_key(dir));
        kt::write_file(dir.path("in.img"), pattern(9000));
        kt::write_file(dir.path("out.img"), Bytes(100, 0x11));
        ASSERT_EQ(chmod(dir.path("out.img").c_str(), 0644), 0);
        if (c.stale) {
            kt::write_text(dir.path(".kivoimg-lock"), "");
            ASSERT_EQ(chmod(dir.path(".kivoimg-lock").c_str(), 0600), 0);
        }
        kt::TempDir side;
        ASSERT_EQ(chmod(side.dir.c_str(), 0777), 0);
        const std::string ready = side.path("ready");
        const pid_t reader = fork();
        if (reader == 0) {
            execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "PATH=/usr/bin:/bin",
                   "python3", "-c", holder,
                   dir.dir.c_str(), ready.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        while (!kt::file_exists(ready) && waitpid(reader, nullptr, WNOHANG) == 0) {
            usleep(1000);
        }
        ASSERT_TRUE(kt::file_exists(ready)) << "the reader did not take its locks";
        const std::vector<std::string> args =
            c.kivoimg ? std::vector<std::string>{"sign", "--key", "key.pem", "in.img", "out.img", "out.sig",
                                                 "--allow-demo-key"}
                      : ARGS;
        const FaultRun r = run_faulty(dir, {{"KIVO_SKIP_SLEEP", "1"}}, args, c.kivoimg ? KIVOIMG_PATH : KIVO_TOOL_PATH);
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(kt::read_file(dir.path("out.img")).size(), 12288U + 256U) << r.out;
        EXPECT_FALSE(kt::file_exists(dir.path(".kivoimg-lock"))) << "the lock name outlived the run";
    }
}

// A run ended while it holds the lock: by a signal it can catch, it takes
// the lock name with it; by SIGKILL it leaves the name, and the next run
// takes it over.
TEST(OutputLock, EndedHolderLeavesNoBlockingName)
{
    SKIP_WITHOUT_KIVOIMG();
    const struct {
        const char *name;
        bool kivoimg;
        int sig;
        const char *hold;  // the first rename held, under the lock
    } cases[] = {
        {"signing tool, SIGTERM", false, SIGTERM, "KIVO_HOLD_RENAME_NTH"},
        {"signing tool, SIGINT", false, SIGINT, "KIVO_HOLD_RENAME_NTH"},
        {"signing tool, SIGKILL", false, SIGKILL, "KIVO_HOLD_RENAME_NTH"},
        {"kivoimg, SIGHUP", true, SIGHUP, "KIVO_HOLD_RENAME_NTH"},
        {"kivoimg, SIGKILL", true, SIGKILL, "KIVO_HOLD_RENAME_NTH"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
        ASSERT_TRUE(copy_demo_key(dir));
        kt::write_file(dir.path("in.img"), pattern(9000));
        const std::vector<std::string> args =
            c.kivoimg ? std::vector<std::string>{"sign", "--key", "key.pem", "in.img", "out.img", "out.sig",
                                                 "--allow-demo-key"}
                      : ARGS;
        const std::string program = c.kivoimg ? KIVOIMG_PATH : KIVO_TOOL_PATH;
        const BgRun a = start_faulty(dir, "a", {{"KIVO_HOLD_FILE", dir.path("hold")}, {c.hold, "1"}},
                                     args, program);
        ASSERT_TRUE(wait_until(a, [&] { return kt::file_exists(dir.path("hold.held")); })) << text_of(a.out_path);
        ASSERT_TRUE(kt::file_exists(dir.path(".kivoimg-lock"))) << "held without the lock";
        ASSERT_EQ(kill(a.pid, c.sig), 0);
        // kivoimg holds the signal back until its outputs are in place.
        kt::write_text(dir.path("hold.go"), "");
        int st = 0;
        ASSERT_EQ(waitpid(a.pid, &st, 0), a.pid);
        // The signal went on to the action it had: the run ended by it.
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << st;
        EXPECT_EQ(kt::file_exists(dir.path(".kivoimg-lock")), c.sig == SIGKILL);
        const FaultRun next = run_faulty(dir, {{"KIVO_SKIP_SLEEP", "1"}}, args, program);
        EXPECT_EQ(next.status, 0) << next.out;
        EXPECT_FALSE(kt::file_exists(dir.path(".kivoimg-lock")));
    }
}

// What stands under the lock's name and is no lock file (an output a run
// wrote there, a file or link of the user's) is left as it is, by the run
// that wrote it and by the runs after, which go on unlocked at once.
TEST(OutputLock, AFileUnderTheLocksNameIsLeftAlone)
{
    SKIP_WITHOUT_KIVOIMG();
    const std::vector<std::string> tool_args = {"kivo.cfg", "in.img", "out.img", "out.sig"};
    const std::vector<std::string> kivo_args = {"sign",    "--key",   "key.pem",         "in.img",
                                                "out.img", "out.sig", "--allow-demo-key"};
    const struct {
        const char *name;
        std::string program;  // the first run, writing OUT under the lock's name; empty: the user made it
        std::vector<std::string> args;
        bool link;  // the user's is a link to a file
    } cases[] = {
        {"the signing tool's OUT", KIVO_TOOL_PATH, {"kivo.cfg", "in.img", ".kivoimg-lock", "first.sig"}, false},
        {"kivoimg's OUT", KIVOIMG_PATH,
         {"sign", "--key", "key.pem", "in.img", ".kivoimg-lock", "first.sig", "--allow-demo-key"}, false},
        {"a file of the user's", "", {}, false},
        {"a link of the user's", "", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
        ASSERT_TRUE(copy_demo_key(dir));
        kt::write_file(dir.path("in.img"), pattern(9000));
        const std::string lock_name = dir.path(".kivoimg-lock");
        if (c.program.empty()) {
            kt::write_text(c.link ? dir.path("mine") : lock_name, "kept");
            ASSERT_TRUE(!c.link || symlink("mine", lock_name.c_str()) == 0);
        } else {
            const FaultRun first = run_faulty(dir, {}, c.args, c.program);
            ASSERT_EQ(first.status, 0) << first.out;
        }
        ASSERT_TRUE(kt::file_exists(lock_name)) << "the output under the lock's name is gone";
        const Bytes before = kt::read_file(lock_name);
        EXPECT_FALSE(before.empty());
        for (const bool kivoimg : {false, true}) {
            const FaultRun r = run_faulty(dir, {{"KIVO_SKIP_SLEEP", "1"}}, kivoimg ? kivo_args : tool_args,
                                          kivoimg ? KIVOIMG_PATH : KIVO_TOOL_PATH);
            EXPECT_EQ(r.status, 0) << r.out;
        }
        struct stat st;
        ASSERT_EQ(lstat(lock_name.c_str(), &st), 0) << "the runs after removed it";
        EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
        EXPECT_TRUE(kt::read_file(lock_name) == before);
    }
}

// SIGINT, SIGTERM, SIGHUP or SIGPIPE while a temporary is being written (the
// injector holds the first write) leaves no temporary file, whether the file
// system gives unnamed temporaries or only named ones.
TEST(InterruptedRun, LeavesNoTemporary)
{
    SKIP_WITHOUT_KIVOIMG();
    const struct {
        const char *name;
        int sig;
        bool named;  // unnamed temporaries refused
    } cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT, named temporaries", SIGINT, true},
        {"SIGHUP, named temporaries", SIGHUP, true},
        // A reader of a written-through output (a pipe) that has gone away.
        {"SIGPIPE, named temporaries", SIGPIPE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        ASSERT_TRUE(copy_demo_key(dir));
        kt::write_file(dir.path("in.img"), pattern(9000));
        Env env = {{"KIVO_HOLD_FILE", dir.path("hold")}, {"KIVO_HOLD_WRITE_NTH", "1"}};
        if (c.named) {
            env.push_back({"KIVO_FAIL_TMPFILE", "1"});
        }
        const BgRun a = start_faulty(dir, "a", env, {"sign", "--key", "key.pem", "in.img", "out.img", "out.sig", "--allow-demo-key"},
                                     KIVOIMG_PATH);
        ASSERT_TRUE(wait_until(a, [&] { return kt::file_exists(dir.path("hold.held")); })) << text_of(a.out_path);
        ASSERT_EQ(kill(a.pid, c.sig), 0);
        int st = 0;
        ASSERT_EQ(waitpid(a.pid, &st, 0), a.pid);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << st;
        EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
        EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
        EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
    }
}

// The signing tool stopped by a signal while its temporary has a name (made
// so, or linked for the rename) removes it and leaves the old outputs.
TEST(InterruptedRun, ToolLeavesNoTemporary)
{
    const Bytes OLD(5000U, 0x55);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::to_string(sig) + (named ? ", named temporary" : ", linked temporary"));
            kt::TempDir dir;
            kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
            kt::write_file(dir.path("in.img"), pattern(9000));
            kt::write_file(dir.path("out.img"), OLD);
            kt::write_file(dir.path("out.sig"), OLD);
            Env env = {{"KIVO_HOLD_FILE", dir.path("hold")}, {"KIVO_HOLD_RENAME_NTH", "1"}};
            if (named) {
                env.push_back({"KIVO_FAIL_TMPFILE", "1"});
            }
            const BgRun a = start_faulty(dir, "a", env, ARGS);
            ASSERT_TRUE(wait_until(a, [&] { return kt::file_exists(dir.path("hold.held")); })) << text_of(a.out_path);
            EXPECT_EQ(output_temps(dir).size(), 1U) << joined(leftover_temps(dir));
            ASSERT_EQ(kill(a.pid, sig), 0);
            int st = 0;
            ASSERT_EQ(waitpid(a.pid, &st, 0), a.pid);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
            EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
            EXPECT_FALSE(lock_name_left(dir));
            EXPECT_TRUE(kt::read_file(dir.path("out.img")) == OLD);
            EXPECT_TRUE(kt::read_file(dir.path("out.sig")) == OLD);
        }
    }
}

// Outputs that are not regular files (a FIFO, a device) get their bytes
// after the check, copied from a temporary in TMPDIR that then goes.
TEST(OutputPaths, NotRegularFilesAreWrittenThrough)
{
    kt::TempDir dir;
    kt::TempDir tmp;
    kt::write_text(dir.path("kivo.cfg"), SIGN_CFG);
    kt::write_file(dir.path("in.img"), pattern(300000));
    ASSERT_EQ(mkfifo(dir.path("out.fifo").c_str(), 0600), 0);
    std::string out;
    // The tool opens the FIFO after the check and waits for its reader.
    const int status = kt::run_shell("cd " + kt::shell_quote(dir.dir) + " && { TMPDIR=" + kt::shell_quote(tmp.dir) +
                                         " " + kt::shell_quote(KIVO_TOOL_PATH) +
                                         " kivo.cfg in.img out.fifo /dev/null & cat out.fifo > got.img; wait $!; }",
                                     &out);
    ASSERT_EQ(status, 0) << out;
    Bytes padded = pattern(300000);
    padded.resize(303104U, 0U);
    const Bytes got = kt::read_file(dir.path("got.img"));
    ASSERT_EQ(got.size(), padded.size() + 256U);
    EXPECT_TRUE(Bytes(got.begin(), got.end() - 256) == padded);
    std::string left;
    kt::run_shell("ls -A " + kt::shell_quote(tmp.dir), &left);
    EXPECT_EQ(left, "");
}

// A manifest's run stopped by a signal leaves no temporary either, though
// its named temporaries outnumber the cleanup slots a single image needs:
// held at a write late in the run, when most outputs have a temporary.
TEST(InterruptedRun, ManifestLeavesNoTemporary)
{
    SKIP_WITHOUT_KIVOIMG();
    kt::TempDir dir;
    ASSERT_TRUE(copy_demo_key(dir));
    std::string list = "{\"key\": \"key.pem\", \"images\": [";
    for (int i = 0; i < 12; i++) {
        const std::string n = std::to_string(i);
        kt::write_file(dir.path("i" + n + ".img"), pattern(2000 + 100 * static_cast<std::size_t>(i)));
        list += std::string(i == 0 ? "" : ", ") + "{\"image\": \"i" + n + ".img\", \"out\": \"o" + n +
                ".img\", \"sig\": \"s" + n + ".sig\"}";
    }
    kt::write_text(dir.path("list.json"), list + "]}");
    // Four writes an image: its bytes, its padding and its signature into
    // OUT, the signature into SIG.
    const Env env = {{"KIVO_HOLD_FILE", dir.path("hold")}, {"KIVO_HOLD_WRITE_NTH", "40"}, {"KIVO_FAIL_TMPFILE", "1"}};
    const BgRun a = start_faulty(dir, "a", env, {"sign", "--manifest", "list.json", "-j", "2", "--allow-demo-key"}, KIVOIMG_PATH);
    ASSERT_TRUE(wait_until(a, [&] { return kt::file_exists(dir.path("hold.held")); })) << text_of(a.out_path);
    EXPECT_GE(leftover_temps(dir).size(), 16U) << joined(leftover_temps(dir));
    ASSERT_EQ(kill(a.pid, SIGTERM), 0);
    int st = 0;
    ASSERT_EQ(waitpid(a.pid, &st, 0), a.pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
    for (int i = 0; i < 12; i++) {
        EXPECT_FALSE(kt::file_exists(dir.path("o" + std::to_string(i) + ".img"))) << i;
    }
}

}  // namespace

namespace {

// A manifest's run writes each image's outputs from its worker (streamed,
// in pieces of a mebibyte) and puts them all in place at the end: through
// unnamed or named temporaries, on one thread when no other can be
// started, the same files; a write or a rename that fails late in the run
// leaves every old output as it was, and no temporary.
TEST(ManifestPaths, EachWayEndsWithTheSameFilesOrAllOld)
{
    SKIP_WITHOUT_KIVOIMG();
    const struct {
        const char *name;
        Env env;
        const char *jobs;
        bool ok;
    } ways[] = {
        {"unnamed temporaries", {}, "3", true},
        {"named temporaries", {{"KIVO_FAIL_TMPFILE", "1"}}, "3", true},
        {"one thread", {{"KIVO_FAIL_PTHREAD", "1"}}, "4", true},
        // One worker, four writes an image (its bytes, its padding, the
        // signature into OUT and into SIG): the last image's OUT fails.
        {"the last image's signature cannot be written", {{"KIVO_FAIL_WRITE_NTH", "23"}}, "1", false},
        {"a rename fails half-way through placing", {{"KIVO_FAIL_RENAME_NTH", "7"}}, "3", false},
    };
    const std::size_t SIZES[] = {3000U, 5000U, 7000U, 9000U, 11000U, 13000U};
    const Bytes OLD(100U, 0x5a);
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        kt::TempDir dir;
        ASSERT_TRUE(copy_demo_key(dir));
        std::string list = "{\"key\": \"key.pem\", \"images\": [";
        for (std::size_t i = 0U; i < 6U; i++) {
            const std::string n = std::to_string(i);
            kt::write_file(dir.path("i" + n + ".img"), pattern(SIZES[i]));
            kt::write_file(dir.path("o" + n + ".img"), OLD);
            kt::write_file(dir.path("s" + n + ".sig"), OLD);
            list += std::string(i == 0U ? "" : ", ") + "{\"image\": \"i" + n + ".img\", \"out\": \"o" + n +
                    ".img\", \"sig\": \"s" + n + ".sig\"}";
        }
        kt::write_text(dir.path("list.json"), list + "]}");
        const FaultRun r =
            run_faulty(dir, w.env, {"sign", "--manifest", "list.json", "-j", w.jobs, "--allow-demo-key"}, KIVOIMG_PATH);
        EXPECT_EQ(r.status, w.ok ? 0 : 2) << r.out;
        EXPECT_EQ(r.log_text.find("fired") != std::string::npos, !w.env.empty()) << r.log_text;
        for (std::size_t i = 0U; i < 6U; i++) {
            const std::string n = std::to_string(i);
            const Bytes out = kt::read_file(dir.path("o" + n + ".img"));
            const Bytes sig = kt::read_file(dir.path("s" + n + ".sig"));
            if (!w.ok) {
                EXPECT_TRUE(out == OLD && sig == OLD) << n;
                continue;
            }
            Bytes padded = pattern(SIZES[i]);
            padded.resize((SIZES[i] + 4095U) / 4096U * 4096U, 0U);
            ASSERT_EQ(out.size(), padded.size() + 256U) << n;
            EXPECT_TRUE(Bytes(out.begin(), out.end() - 256) == padded) << n;
            EXPECT_TRUE(Bytes(out.end() - 256, out.end()) == sig) << n;
        }
        if (w.ok) {
            std::string v;
            EXPECT_EQ(kt::run_shell("cd " + kt::shell_quote(dir.dir) + " && " + kt::shell_quote(KIVOIMG_PATH) +
                                        " verify --key key.pem o5.img 2>&1",
                                    &v),
                      0)
                << v;
        }
        EXPECT_EQ(output_temps(dir), std::vector<std::string>{}) << joined(output_temps(dir));
    }
}

// kivoimg reads the image in pieces while it writes OUT's temporary: a file
// grown, shrunk or emptied between two pieces (held at the first write, a
// piece in) is refused as changed, and nothing is placed or left behind.
TEST(ImageChangedWhileRead, KivoimgStreamedReadRefusesIt)
{
    SKIP_WITHOUT_KIVOIMG();
    const struct {
        const char *name;
        std::string change;  // shell lines run in the directory while held
    } cases[] = {
        {"grown", "head -c 5000 in.img >> in.img"},
        {"shrunk", "truncate -s 1500000 in.img"},
        {"emptied", ": > in.img"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        ASSERT_TRUE(copy_demo_key(dir));
        kt::write_file(dir.path("in.img"), pattern(3U << 20U));
        const Env env = {{"KIVO_HOLD_FILE", dir.path("hold")}, {"KIVO_HOLD_WRITE_NTH", "1"}};
        const BgRun a = start_faulty(dir, "a", env,
                                     {"sign", "--key", "key.pem", "in.img", "out.img", "out.sig", "--allow-demo-key"},
                                     KIVOIMG_PATH);
        ASSERT_TRUE(wait_until(a, [&] { return kt::file_exists(dir.path("hold.held")); })) << text_of(a.out_path);
        ASSERT_EQ(kt::run_shell("cd " + kt::shell_quote(dir.dir) + " && " + c.change + " && : > hold.go", nullptr), 0);
        const FaultRun r = finish(a);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("in.img: image intake refuses it: it changed while it was read"), std::string::npos) << r.out;
        EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
        EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
        EXPECT_EQ(leftover_temps(dir), std::vector<std::string>{}) << joined(leftover_temps(dir));
    }
}

}  // namespace
