// kivoimg sign and verify with keys in PKCS#11 tokens, run as a user runs
// them: the files a token signs verify with openssl and with kivoimg, and
// every refusal exits 2 with one line and no file written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kivoimg/sign/kivo_p11.h"
#include "kivoimg/sign/kivoimg_sign.h"
#include "test_p11_fixture.h"
#include "test_util.h"

namespace {

using kt::Bytes;
using namespace p11t;

// Runs the kivoimg program against two kinds of PKCS#11 token and judges it by exit status,
// printed text and the files it leaves. Each suite builds one token and one temporary directory in
// SetUpTestSuite and shares them among its tests through static pointers, so TearDown has to clear
// out.img and out.sig between tests. Runs that should sign end in expect_signed_files, refused
// ones mostly in expect_refused. The PIN, the double's mode and its count file can reach the
// program through environment variables, which have to be set before the run.
kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

// OUT is the padded image and the signature, SIG the signature alone, and
// openssl accepts it over the padded image with pub_pem.
void expect_signed_files(const kt::TempDir &dir, const std::string &out, const std::string &sig,
                         const std::string &pub_pem)
{
    const Bytes o = kt::read_file(dir.path(out));
    const Bytes s = kt::read_file(dir.path(sig));
    // A failed ASSERT leaves only this helper, and the calling test goes on. The two size checks
    // come first because the arithmetic with o.end() - 256 below would step before the start of a
    // shorter file.
    ASSERT_EQ(s.size(), 256U);
    ASSERT_GT(o.size(), 256U);
    EXPECT_EQ(Bytes(o.end() - 256, o.end()), s);
    // kivoimg asks the token again when a signature begins with 0x30, so no finished file may
    // carry one.
    EXPECT_NE(s[0], 0x30);
    // The signature covers the padded image, not the input, so everything before the last 256
    // bytes is split off for openssl. A later call overwrites padded.img.
    kt::write_file(dir.path("padded.img"), Bytes(o.begin(), o.end() - 256));
    EXPECT_TRUE(openssl_accepts(dir, pub_pem, dir.path("padded.img"), s.data()));
}

// The single newline in stderr stands for a message of one line. The file checks only mean
// something if dir held no out.img or out.sig before the run, so a test that has already signed
// must remove them first.
void expect_refused(const kt::ToolRun &r, const kt::TempDir &dir, const char *says)
{
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
    EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
    // These are the right and the wrong PIN of the fixture. One refused URI carries pin-value=9999
    // itself, so a message that quoted such a URI whole would fail here.
    for (const char *pin : {"1234", "9999"}) {
        EXPECT_EQ(r.out.find(pin), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(pin), std::string::npos) << r.err;
    }
}

// The token is made once for the suite because its set-up runs a long series of openssl and
// softhsm2-util commands. The members are static since SetUpTestSuite runs before any fixture
// object exists.
class SoftHsmCli : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        key = new kt::RsaKey();
        make_softhsm_token(*dir, key);
        Bytes img(5000);
        for (std::size_t i = 0; i < img.size(); i++) {
            // The cast keeps the low byte: i = 36 gives 255, and i = 37 gives 262, stored as 6. As
            // 7 is odd, the sequence repeats only after 256 bytes.
            img[i] = static_cast<std::uint8_t>(i * 7U + 3U);
        }
        kt::write_file(dir->path("in.img"), img);
    }
    static void TearDownTestSuite()
    {
        delete key;
        delete dir;
    }
    // Without this, files from a signing test would fail the absence checks of a refusal test, and
    // a PIN left in the environment could satisfy the "no PIN" case.
    void TearDown() override
    {
        std::remove(dir->path("out.img").c_str());
        std::remove(dir->path("out.sig").c_str());
        unsetenv("KIVO_PKCS11_PIN");
    }
    // The pin argument names a file, not the PIN. With nullptr the option is left out, and the PIN
    // has to come from the URI or the environment. The file names are relative, so the run needs
    // dir as its working directory.
    static std::vector<std::string> sign_args(const std::string &uri, const char *pin = "pin")
    {
        std::vector<std::string> a = {"sign", "--key", uri, "--pkcs11-module", SOFTHSM};
        if (pin != nullptr) {
            a.push_back("--pin-file");
            a.push_back(pin);
        }
        a.insert(a.end(), {"in.img", "out.img", "out.sig"});
        return a;
    }

    static kt::TempDir *dir;
    static kt::RsaKey *key;
};

kt::TempDir *SoftHsmCli::dir = nullptr;
kt::RsaKey *SoftHsmCli::key = nullptr;

TEST_F(SoftHsmCli, ImportedKeySignsAndVerifies)
{
    const std::string uri = "pkcs11:token=fw;object=release-2026";
    kt::ToolRun r = kivoimg(sign_args(uri), dir->dir);
    // An ASSERT, because the steps below read the files this run should have written.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("signature verified with the device check"), std::string::npos) << r.out;
    expect_signed_files(*dir, "out.img", "out.sig", key->pub_path);

    // Checking with the token's public key needs neither module option nor PIN.
    r = kivoimg({"verify", "--key", uri, "--pkcs11-module", SOFTHSM, "in.img", "out.sig"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("OK"), std::string::npos);
    r = kivoimg({"verify", "out.img", "--key", uri}, dir->dir);  // p11-kit's proxy; options after files
    EXPECT_EQ(r.status, 0) << r.err;
    // The PEM file is the one the token's key was imported from, so this ties the token's
    // signature to a key held outside it. Verify is given in.img here and has to arrive at the
    // same padded bytes that were signed.
    r = kivoimg({"verify", "--key", key->pub_path, "in.img", "out.sig"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // Another key of the token does not verify it.
    r = kivoimg({"verify", "--key", "pkcs11:token=fw;object=gen", "in.img", "out.sig"}, dir->dir);
    // Status 1 says the check ran and the signature did not match; a key that cannot be found
    // gives 2.
    EXPECT_EQ(r.status, 1) << r.err;
}

TEST_F(SoftHsmCli, GeneratedKeySignsThroughTheProxyWithThePinFromTheEnvironment)
{
    // No PIN file is passed below, so this variable is the only source of the PIN; TearDown unsets
    // it again.
    setenv("KIVO_PKCS11_PIN", "1234", 1);
    const std::string uri = "pkcs11:token=fw;object=gen;type=private";
    const kt::ToolRun r = kivoimg({"sign", "--key", uri, "in.img", "out.img", "out.sig"}, dir->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const kt::ToolRun v = kivoimg({"verify", "--key", "pkcs11:token=fw;object=gen", "out.img"}, dir->dir);
    EXPECT_EQ(v.status, 0) << v.err;
    // For openssl, the public key made from the token's modulus.
    KivoP11Key k;
    const KivoP11Args a = {"pkcs11:token=fw;object=gen", SOFTHSM.c_str(), nullptr};
    ASSERT_EQ(iKivoP11Open(&a, KIVO_P11_FOR_VERIFY, &k), 0);
    // The modulus is copied into its own buffer and written out before the key is closed, so
    // nothing in k is needed afterwards.
    const std::string pub = pub_pem_from_modulus(*dir, "gen", Bytes(k.modulus, k.modulus + 256));
    vKivoP11Close(&k);
    expect_signed_files(*dir, "out.img", "out.sig", pub);
}

TEST_F(SoftHsmCli, RefusalsWriteNothing)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {"wrong PIN", sign_args("pkcs11:token=fw;object=release-2026", "wrong-pin"), "wrong PIN"},
        {"no PIN", sign_args("pkcs11:token=fw;object=release-2026", nullptr), "needs a PIN"},
        {"wrong pin-value", sign_args("pkcs11:token=fw;object=release-2026?pin-value=9999", nullptr), "wrong PIN"},
        // What the look-up saw is listed.
        {"missing object", sign_args("pkcs11:token=fw;object=absent"), "no private key matches (pkcs11:token=fw;object=absent); keys seen: private \""},
        {"missing token", sign_args("pkcs11:token=none;object=release-2026"), "no token matches the key (pkcs11:token=none;object=release-2026); tokens seen: \""},
        // The hints that quote the URI show it without its PIN.
        {"missing token, PIN in the URI", sign_args("pkcs11:token=none?pin-value=9999", nullptr),
         "no token matches the key (pkcs11:token=none); tokens seen: \""},
        {"a cut URI with its PIN", {"sign", "--key", "pkcs11:token=fw?pin-value=1234"}, "quote the PKCS#11 URI"},
        {"a URI with its PIN among the files", {"sign", "pkcs11:token=fw;object=k?pin-value=1234", "in.img", "out.img"},
         "is a PKCS#11 URI among the file names"},
        {"RSA-1024", sign_args("pkcs11:token=fw;object=small"), "RSA-1024"},
        {"exponent 3", sign_args("pkcs11:token=fw;object=e3"), "public exponent 3"},
        {"two objects", sign_args("pkcs11:token=fw;object=twin"), "add id= or object="},
        {"module missing",
         {"sign", "--key", "pkcs11:token=fw", "--pkcs11-module", "/nonexistent/mod.so", "in.img", "out.img",
          "out.sig"},
         "cannot load PKCS#11 module"},
        {"token options with a key file",
         {"sign", "--key", key->pem_path, "--pin-file", "pin", "in.img", "out.img", "out.sig"},
         "need a PKCS#11 URI"},
        {"verify, missing object",
         {"verify", "--key", "pkcs11:token=fw;object=absent", "in.img", "in.img"},
         "no key matches"},
        {"verify, missing object, with a PIN",
         {"verify", "--key", "pkcs11:token=fw;object=absent", "--pin-file", "pin", "in.img", "in.img"},
         "no key matches"},
        {"key-config from a token",
         {"key-config", "--key", "pkcs11:token=fw;object=release-2026?pin-value=1234", "-o", "out.img"},
         "stays there"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(kivoimg(c.args, dir->dir), *dir, c.says);
    }
}

// Works like SoftHsmCli but with the double module, whose behaviour a mode string selects for each
// run, so a test can call up a token fault at will.
class DoubleCli : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        key = new kt::RsaKey();
        setup_double(*dir, key);
        kt::write_file(dir->path("in.img"), Bytes(70000, 0x3C));
        setenv("KIVO_P11_DOUBLE_COUNT", dir->path("count").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete key;
        delete dir;
    }
    // Tests also call this by hand between two runs. That does no harm, as std::remove on an
    // absent file merely returns an error that is ignored.
    void TearDown() override
    {
        std::remove(dir->path("out.img").c_str());
        std::remove(dir->path("out.sig").c_str());
    }
    static kt::ToolRun sign(const char *mode)
    {
        // The last argument lets the new mode replace the old one. It stays in force for later
        // runs, so verify calls after sign("good") still meet the double in that mode.
        setenv("KIVO_P11_DOUBLE_MODE", mode, 1);
        return kivoimg({"sign", "--key", "pkcs11:token=double;object=dbl-key", "--pkcs11-module", DOUBLE,
                        "--pin-file", "pin", "in.img", "out.img", "out.sig"},
                       dir->dir);
    }
    // Signatures the token was asked for in the last run.
    static int signatures()
    {
        // The file holds the signature count, then the login count. atoi stops at the space
        // between them, so a text of "4 1" yields 4.
        const Bytes text = kt::read_file(dir->path("count"));
        return std::atoi(std::string(text.begin(), text.end()).c_str());
    }

    static kt::TempDir *dir;
    static kt::RsaKey *key;
};

kt::TempDir *DoubleCli::dir = nullptr;
kt::RsaKey *DoubleCli::key = nullptr;

TEST_F(DoubleCli, SignaturesBeginningWith0x30AreRequestedAgain)
{
    kt::ToolRun r = sign("asn1:3");
    ASSERT_EQ(r.status, 0) << r.err;
    // Three answers that begin with 0x30 and one that does not make 3 + 1 = 4 requests, and the
    // printed message must agree with the token's own count.
    EXPECT_EQ(signatures(), 4);
    EXPECT_NE(r.out.find("signed 4 times"), std::string::npos) << r.out;
    expect_signed_files(*dir, "out.img", "out.sig", key->pub_path);
    // The first run wrote its outputs, and they have to go before expect_refused can look for
    // their absence.
    TearDown();

    // A token that never stops is given up on, and nothing is written.
    r = sign("asn1-always");
    expect_refused(r, *dir, "began with 0x30");
    // The count shows where the retries end: exactly KIVO_SIGN_MAX_PASSES requests, with none
    // after the last.
    EXPECT_EQ(signatures(), static_cast<int>(KIVO_SIGN_MAX_PASSES));
}

// The token is closed (the double, finalised, writes its count) before the
// first output is renamed into place: no key is held while outputs are placed.
TEST_F(DoubleCli, TheTokenIsClosedBeforeAnyOutputIsPutInPlace)
{
    std::remove(dir->path("count").c_str());
    const std::string q_dir = kt::shell_quote(dir->dir);
    // Beside the sanitizers the injector is not the first library loaded.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    const std::string cmd =
        "cd " + q_dir + " || exit 1; KIVO_P11_DOUBLE_MODE=good LD_PRELOAD=" + kt::shell_quote(KIVO_FAULT_LIB) +
        " ASAN_OPTIONS=" + kt::shell_quote(asan_options) + " KIVO_HOLD_FILE=hold KIVO_HOLD_RENAME_NTH=1 " +
        kt::shell_quote(KIVOIMG_PATH) +
        " sign --key 'pkcs11:token=double;object=dbl-key' --pkcs11-module " + kt::shell_quote(DOUBLE) +
        " --pin-file pin in.img out.img out.sig > run.out 2>&1 & "
        "n=0; while [ ! -e hold.held ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done; "
        "if [ -e count ]; then echo closed; else echo open; fi; touch hold.go; wait $!; echo rc=$?; "
        "rm -f hold.held hold.go";
    std::string out;
    kt::run_shell(cmd, &out);
    EXPECT_EQ(out, "closed\nrc=0\n") << kt::to_hex(kt::read_file(dir->path("run.out")));
    expect_signed_files(*dir, "out.img", "out.sig", key->pub_path);
}

TEST_F(DoubleCli, FallbackMechanismAndCertificate)
{
    // Both modes must end in the same kind of signature, since expect_signed_files has openssl
    // check each with PSS padding and the shared public key.
    for (const char *mode : {"no-pss", "cert-only"}) {
        SCOPED_TRACE(mode);
        const kt::ToolRun r = sign(mode);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_signed_files(*dir, "out.img", "out.sig", key->pub_path);
        // Clears the outputs so that the second mode cannot pass on files the first one wrote.
        TearDown();
    }
}

TEST_F(DoubleCli, VerifyLogsInOnlyForAPrivateObject)
{
    // Writes the out.img that the verify calls below check.
    ASSERT_EQ(sign("good").status, 0);
    const std::string priv = "pkcs11:token=double;object=dbl-key;type=private";
    const std::string mod = DOUBLE;
    // The public key object is visible without a login.
    kt::ToolRun r = kivoimg({"verify", "--key", "pkcs11:token=double;object=dbl-key", "--pkcs11-module", mod,
                             "out.img"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // The private key object only after one.
    r = kivoimg({"verify", "--key", priv, "--pkcs11-module", mod, "--pin-file", "pin", "out.img"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
    r = kivoimg({"verify", "--key", priv, "--pkcs11-module", mod, "out.img"}, dir->dir);
    // A private object that cannot be seen without a login counts as no match, so this is status 2
    // and not the 1 of a bad signature.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no key matches"), std::string::npos) << r.err;
}

TEST_F(DoubleCli, TokenFaultsWriteNothing)
{
    struct Case {
        const char *mode;
        const char *says;
    };
    // The lengths 255 and 257 sit on either side of the 256 bytes of an RSA-2048 signature. The
    // bad-sig mode gets past the length test and has to be caught by checking the signature
    // itself.
    const Case cases[] = {
        {"bad-sig", "fails the device check"},
        {"short-sig", "255-byte signature"},
        {"long-sig", "257-byte signature"},
        {"refuse", "refused CKM_RSA_PKCS_PSS"},
        {"removed", "the key object was removed from the token"},
        {"token-error", "(CKR_DEVICE_ERROR)"},
        {"no-mech", "offers neither"},
        {"locked", "locked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        expect_refused(sign(c.mode), *dir, c.says);
    }
}

// ---- racing keygen runs, one label ----

// A keygen run in the background, started as a user would start it.
struct KeygenRun {
    pid_t pid = -1;
    std::string err_path;
};

KeygenRun start_keygen(const kt::TempDir &dir, const std::string &name, const std::string &label)
{
    KeygenRun k;
    k.err_path = dir.path(name + ".err");
    k.pid = fork();
    if (k.pid == 0) {
        if (chdir(dir.dir.c_str()) != 0) {
            _exit(126);
        }
        const int fd = open(k.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        dup2(fd, STDOUT_FILENO);
        const std::string uri = "pkcs11:token=double;object=" + label;
        execl(KIVOIMG_PATH, KIVOIMG_PATH, "keygen", "--key", uri.c_str(), "--pkcs11-module", DOUBLE.c_str(),
              "--pin-file", "pin", static_cast<char *>(nullptr));
        _exit(127);
    }
    return k;
}

int finish_keygen(const KeygenRun &k)
{
    int st = 0;
    waitpid(k.pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string gate(const kt::TempDir &dir, const std::string &name) { return dir.path("gates/" + name); }

// Wait until every run is held at step (its gate file made); a run that
// ends instead is a failure the caller sees in its status.
void wait_held(const kt::TempDir &dir, const std::vector<KeygenRun> &runs, const std::string &step)
{
    for (const KeygenRun &k : runs) {
        const std::string held = gate(dir, step + "." + std::to_string(k.pid) + ".held");
        for (;;) {
            siginfo_t info = {};
            if (kt::file_exists(held) ||
                (waitid(P_PID, static_cast<id_t>(k.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == k.pid)) {
                break;
            }
            usleep(1000);
        }
    }
}

// Lines of the token's store of made objects.
std::size_t made_objects(const kt::TempDir &dir)
{
    if (!kt::file_exists(dir.path("store"))) {
        return 0U;
    }
    const Bytes b = kt::read_file(dir.path("store"));
    return static_cast<std::size_t>(std::count(b.begin(), b.end(), '\n'));
}

// Four runs make a key under one label, the token double holding each at
// its steps: every run passes the first check of the label before any makes
// its pair (the interleaving that gave four pairs under one label). Then
// the second checks run for all at once (a run may find the others' pairs
// gone already, and win), or one run after another (the last wins). At
// most one run succeeds, and no run that fails leaves its pair; where the
// token refuses to remove a pair, the message gives its id.
TEST_F(DoubleCli, RacingKeygenRunsLeaveOneKeyPerLabel)
{
    const struct {
        const char *name;
        const char *mode;
        bool one_by_one;        // the second checks one run after another
        int successes;          // -1: none or one (which, the second checks' order decides)
        std::size_t objects;    // left in the token, -1: the winner's pair, if any
        const char *loser_says;
    } cases[] = {
        {"second checks together", "good", false, -1, SIZE_MAX, "was taken by another run at the same time"},
        {"second checks one by one", "good", true, 1, 2U, "was taken by another run at the same time"},
        {"the token keeps what it made", "no-destroy", false, 0, 8U,
         "the token refused to remove the key pair this run made (id "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir->path("store").c_str());
        kt::run_shell("rm -rf " + kt::shell_quote(dir->path("gates")) + " && mkdir " +
                      kt::shell_quote(dir->path("gates")));
        setenv("KIVO_P11_DOUBLE_MODE", c.mode, 1);
        setenv("KIVO_P11_DOUBLE_STORE", dir->path("store").c_str(), 1);
        setenv("KIVO_P11_DOUBLE_GATE", dir->path("gates").c_str(), 1);
        std::vector<KeygenRun> runs;
        for (int i = 0; i < 4; i++) {
            runs.push_back(start_keygen(*dir, "run" + std::to_string(i), "raced"));
        }
        wait_held(*dir, runs, "gen");
        kt::write_text(gate(*dir, "gen.go"), "");
        wait_held(*dir, runs, "post");
        EXPECT_EQ(made_objects(*dir), 8U) << "every run made its pair";
        std::vector<int> status;
        if (!c.one_by_one) {
            kt::write_text(gate(*dir, "post.go"), "");
        }
        for (const KeygenRun &k : runs) {
            if (c.one_by_one) {
                kt::write_text(gate(*dir, "post." + std::to_string(k.pid) + ".go"), "");
            }
            status.push_back(finish_keygen(k));
        }
        unsetenv("KIVO_P11_DOUBLE_GATE");
        int won = 0;
        for (std::size_t i = 0; i < runs.size(); i++) {
            const Bytes e = kt::read_file(runs[i].err_path);
            const std::string err(e.begin(), e.end());
            if (status[i] == 0) {
                won++;
            } else {
                EXPECT_EQ(status[i], 2) << err;
                EXPECT_NE(err.find(c.loser_says), std::string::npos) << err;
            }
        }
        if (c.successes >= 0) {
            EXPECT_EQ(won, c.successes);
        } else {
            EXPECT_LE(won, 1);
        }
        EXPECT_EQ(made_objects(*dir), c.objects != SIZE_MAX ? c.objects : 2U * static_cast<std::size_t>(won));
    }
    // Unraced, the label is made once and then refused.
    setenv("KIVO_P11_DOUBLE_MODE", "good", 1);
    std::remove(dir->path("store").c_str());
    EXPECT_EQ(finish_keygen(start_keygen(*dir, "alone", "alone")), 0);
    EXPECT_EQ(finish_keygen(start_keygen(*dir, "again", "alone")), 2);
    EXPECT_EQ(made_objects(*dir), 2U);
    unsetenv("KIVO_P11_DOUBLE_STORE");
}

// Several images written as m<N>.img with a manifest naming key_uri; the
// outputs are mo<N>.img and ms<N>.sig.
void write_manifest(const kt::TempDir &dir, const std::string &key_uri, int count)
{
    // The URI goes into the JSON without escaping, so it must hold no quotation mark or backslash.
    std::string t = "{\"key\": \"" + key_uri + "\", \"images\": [";
    for (int i = 0; i < count; i++) {
        const std::string n = std::to_string(i);
        // The lengths run from 3000 bytes at i = 0 to 7000 at i = 4, so a signature stored under
        // another image's number does not verify.
        kt::write_file(dir.path("m" + n + ".img"), kt::pattern(3000U + 1000U * static_cast<unsigned>(i), i));
        t += std::string(i == 0 ? "" : ", ") + "{\"image\": \"m" + n + ".img\", \"out\": \"mo" + n +
             ".img\", \"sig\": \"ms" + n + ".sig\"}";
    }
    kt::write_text(dir.path("list.json"), t + "]}");
}

TEST_F(DoubleCli, ManifestSignsEveryImageAfterOneLogin)
{
    // Set directly because sign() has a fixed argument list for one image.
    setenv("KIVO_P11_DOUBLE_MODE", "good", 1);
    write_manifest(*dir, "pkcs11:token=double;object=dbl-key", 5);
    const kt::ToolRun r = kivoimg({"sign", "--manifest", "list.json", "--pkcs11-module", DOUBLE, "--pin-file", "pin",
                                   "-j", "3"}, dir->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // One login for the run; one signature per image, and another for each
    // that began with 0x30.
    const Bytes count = kt::read_file(dir->path("count"));
    unsigned signatures = 0U;
    unsigned logins = 0U;
    // Both numbers must parse, or the zeros set above would be compared instead.
    ASSERT_EQ(std::sscanf(std::string(count.begin(), count.end()).c_str(), "%u %u", &signatures, &logins), 2);
    EXPECT_EQ(logins, 1U);
    // The exact number varies with how many signatures happen to begin with 0x30, so only the
    // range from one to KIVO_SIGN_MAX_PASSES requests per image can be demanded.
    EXPECT_GE(signatures, 5U);
    EXPECT_LE(signatures, 5U * KIVO_SIGN_MAX_PASSES);
    for (int i = 0; i < 5; i++) {
        const std::string n = std::to_string(i);
        expect_signed_files(*dir, "mo" + n + ".img", "ms" + n + ".sig", key->pub_path);
    }
}

TEST_F(SoftHsmCli, ManifestSignsInTheToken)
{
    // The PIN in the manifest's URI is used, and shown nowhere.
    write_manifest(*dir, "pkcs11:token=fw;object=release-2026?pin-value=1234", 3);
    const kt::ToolRun r = kivoimg({"sign", "--manifest", "list.json", "--pkcs11-module", SOFTHSM, "--json"}, dir->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // (Digests and signatures in hex may hold any four digits.)
    EXPECT_EQ(r.out.find("pin-value"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("1234"), std::string::npos) << r.err;
    // The output still names the key by its URI, so the PIN has to be taken out of the URI rather
    // than the whole field left out.
    EXPECT_NE(r.out.find("\"key\":\"pkcs11:"), std::string::npos) << r.out;
    for (int i = 0; i < 3; i++) {
        const std::string n = std::to_string(i);
        expect_signed_files(*dir, "mo" + n + ".img", "ms" + n + ".sig", key->pub_path);
    }
}

}  // namespace
