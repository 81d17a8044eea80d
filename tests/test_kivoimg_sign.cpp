// kivoimg's signing road (kivoimg/sign/kivoimg_road.h) with its salt source
// scripted: this executable's getrandom() replaces the C library's, so the
// tests choose the salt of every pass and python3 (tests/pss_search.py)
// predicts the signatures independently.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/sign/kivoimg_detsalt.h"
#include "kivoimg/sign/kivoimg_road.h"
#include "kivoimg/sign/kivoimg_sign.h"
#include "test_kivoimg_print.h"
#include "test_util.h"

using kt::Bytes;

namespace {

std::vector<Bytes> g_salts;   // salts to hand out, one per call; the last one repeats
// Counts only the calls answered from g_salts, so a test can tell how many salts the signer drew.
// TearDown empties both variables, because the next test would otherwise start in the middle of an
// old script.
std::size_t g_salt_calls = 0;

// Salt number i is the SHA-256 of the four letters "salt" and i as four big-endian bytes; number 1
// hashes 's' 'a' 'l' 't' 0 0 0 1. The tests hand python only the number, so both sides must derive
// the same 32 bytes.
Bytes salt_no(std::uint32_t i)
{
    const std::uint8_t in[8] = {'s', 'a', 'l', 't', static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    Bytes out(32);
    sha256(in, sizeof in, out.data());
    return out;
}

}  // namespace

extern "C" ssize_t getrandom(void *buf, size_t len, unsigned int flags)
{
    if (g_salts.empty()) {
        // With no script the request goes to the kernel by its system call number; calling
        // getrandom() here would only re-enter this function.
        return syscall(SYS_getrandom, buf, len, flags);
    }
    // The index stops at the last entry: with two salts, calls 0, 1 and 2 receive salts 0, 1 and
    // 1.
    const Bytes &s = g_salts[std::min(g_salt_calls, g_salts.size() - 1)];
    g_salt_calls++;
    const std::size_t n = std::min(len, s.size());
    std::memcpy(buf, s.data(), n);
    return static_cast<ssize_t>(n);
}

namespace {

class KivoSign : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        key_ = &kt::shared_key();
        other_ = &kt::demo_key();
        // A plain raw image of a whole number of 4 KiB blocks: its own padded image.
        img_ = new Bytes(8192);
        for (std::size_t i = 0; i < img_->size(); i++) {
            (*img_)[i] = static_cast<std::uint8_t>(i * 7U);
        }
        in_ = new kt::TempDir;
        kt::write_file(in_->path("in.img"), *img_);
        digest_ = new Bytes(32);
        sha256(img_->data(), static_cast<std::uint32_t>(img_->size()), digest_->data());
        x30_ = static_cast<std::uint32_t>(std::stoul(python("x30-index")));
        // Every salt before the first 0x30 one gives an ordinary signature.
        plain_ = (x30_ != 0U) ? 0U : 1U;
        while (kt::from_hex(python("at", std::to_string(plain_)))[0] == 0x30) {
            plain_++;
        }
    }
    static void TearDownTestSuite()
    {
        delete digest_;
        delete img_;
        delete in_;
    }
    void TearDown() override
    {
        g_salts.clear();
        g_salt_calls = 0;
    }

    static std::string python(const std::string &mode, const std::string &extra = "")
    {
        std::string out;
        EXPECT_EQ(kt::run_shell("python3 " + kt::shell_quote(KIVO_SOURCE_DIR "/tests/pss_search.py") + " " + mode +
                                    " " + kt::to_hex(key_->n) + " " + kt::to_hex(key_->d) + " " +
                                    kt::to_hex(*digest_) + " " + extra,
                                &out),
                  0);
        return out;
    }

    // A configuration with the key's modulus and the private exponent of
    // exponent_of (another key's: a key file that is not one key).
    static std::string configuration(const kt::RsaKey &exponent_of)
    {
        const std::string path = in_->path(&exponent_of == key_ ? "key.cfg" : "mixed.cfg");
        kt::write_text(path, "IMG_VER = 0x0100\nPROT_OPTION = 0x02\nAUTH_PARAM_N = 0x" + kt::to_hex(key_->n) +
                                 "\nAUTH_PARAM_D = 0x" + kt::to_hex(exponent_of.d) + "\n");
        return path;
    }

    // The image signed on the one road into out_, as sign (kind EXPONENT)
    // or attach (kind GIVEN, the signature from given_sig) run it.
    KivoExit sign_on_road(KivoSignerKind kind, const std::string &cfg, const std::string &out, const std::string &sig,
                          const std::string &given_sig, KivoSignReport *rep)
    {
        KivoSignRequest req = {};
        req.kind = kind;
        req.key = cfg.c_str();
        const std::vector<KivoSignEntry> batch = {{in_->path("in.img"), out_.path(out), out_.path(sig), given_sig}};
        KivoSignResult res;
        const KivoExit i_ret = iKivoSignBatch(&req, batch, 1U, &res);
        *rep = (i_ret == KIVOIMG_OK) ? res.images[0].rep : KivoSignReport{};
        vKivoFreeSignResult(&res);
        return i_ret;
    }

    KivoExit sign(const kt::RsaKey &exponent_of, KivoSignReport *rep)
    {
        return sign_on_road(KIVO_SIGNER_EXPONENT, configuration(exponent_of), "out.img", "out.sig", "", rep);
    }

    // Names in the output directory (temporaries included).
    std::vector<std::string> listing() const
    {
        // readdir() promises no order, so the tests compare only the number of names, emptiness or
        // a single name.
        std::vector<std::string> names;
        DIR *d = opendir(out_.dir.c_str());
        for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
        return names;
    }

    static const kt::RsaKey *key_;
    static const kt::RsaKey *other_;
    static Bytes *img_;
    static kt::TempDir *in_;   // the image and the key files, apart from the outputs
    static Bytes *digest_;
    static std::uint32_t x30_;     // number of a salt whose signature begins with 0x30
    static std::uint32_t plain_;   // number of a salt whose signature does not
    kt::TempDir out_;
};

const kt::RsaKey *KivoSign::key_ = nullptr;
const kt::RsaKey *KivoSign::other_ = nullptr;
Bytes *KivoSign::img_ = nullptr;
kt::TempDir *KivoSign::in_ = nullptr;
Bytes *KivoSign::digest_ = nullptr;
std::uint32_t KivoSign::x30_ = 0;
std::uint32_t KivoSign::plain_ = 0;

TEST_F(KivoSign, SignsAgainWithAFreshSaltWhenTheSignatureBeginsWith0x30)
{
    // The first pass meets the 0x30 salt and is discarded; the second gets the ordinary one. Two
    // passes with two calls show that each pass draws one salt.
    g_salts = {salt_no(x30_), salt_no(plain_)};
    KivoSignReport rep;
    ASSERT_EQ(sign(*key_, &rep), KIVOIMG_OK);
    EXPECT_EQ(rep.passes, 2U);
    EXPECT_EQ(g_salt_calls, 2U);
    EXPECT_EQ(Bytes(rep.digest, rep.digest + 32), *digest_);
    const Bytes sig = kt::from_hex(python("at", std::to_string(plain_)));
    EXPECT_EQ(kt::read_file(out_.path("out.sig")), sig);
    Bytes want = *img_;
    want.insert(want.end(), sig.begin(), sig.end());
    EXPECT_EQ(kt::read_file(out_.path("out.img")), want);
    EXPECT_EQ(listing().size(), 2U);
}

TEST_F(KivoSign, GivesUpOnASignerThatKeepsBeginningWith0x30AndWritesNothing)
{
    g_salts = {salt_no(x30_)};
    KivoSignReport rep;
    EXPECT_EQ(sign(*key_, &rep), KIVOIMG_ERROR);
    EXPECT_EQ(g_salt_calls, static_cast<std::size_t>(KIVO_SIGN_MAX_PASSES));
    EXPECT_TRUE(listing().empty());
}

TEST_F(KivoSign, AnExponentOfAnotherKeyFailsTheDeviceCheckAndWritesNothing)
{
    KivoSignReport rep;
    EXPECT_EQ(sign(*other_, &rep), KIVOIMG_ERROR);
    EXPECT_TRUE(listing().empty());
}

TEST_F(KivoSign, AFailedSecondOutputLeavesNeitherFileNorTemporary)
{
    const Bytes sig = kt::from_hex(python("at", std::to_string(plain_)));
    ASSERT_NE(sig[0], 0x30);
    const std::string given = in_->path("ext.sig");
    kt::write_file(given, sig);
    const std::string cfg = configuration(*key_);
    KivoSignReport rep;
    EXPECT_EQ(sign_on_road(KIVO_SIGNER_GIVEN, cfg, "out.img", "missing/out.sig", given, &rep), KIVOIMG_ERROR);
    EXPECT_TRUE(listing().empty());
    // A SIG that names a directory: refused before OUT is put in place.
    ASSERT_EQ(mkdir(out_.path("sig.d").c_str(), 0700), 0);
    EXPECT_EQ(sign_on_road(KIVO_SIGNER_GIVEN, cfg, "out.img", "sig.d", given, &rep), KIVOIMG_ERROR);
    EXPECT_EQ(listing(), std::vector<std::string>{"sig.d"});
    ASSERT_EQ(rmdir(out_.path("sig.d").c_str()), 0);
    ASSERT_EQ(sign_on_road(KIVO_SIGNER_GIVEN, cfg, "out.img", "out.sig", given, &rep), KIVOIMG_OK);
    EXPECT_EQ(rep.passes, 1U);
    EXPECT_EQ(kt::read_file(out_.path("out.sig")), sig);
}

TEST_F(KivoSign, DeterministicSaltCountsUpWhenTheSignatureBeginsWith0x30)
{
    // A digest whose first deterministic signature begins with 0x30: about
    // one in 256.
    KivoSigner signer = tKivoSigner(KIVO_SIGNER_EXPONENT, "key.pem");
    signer.auth_param_d = key_->d.data();
    signer.deterministic = true;
    std::uint8_t digest[32];
    std::uint8_t sig[KIVO_RSA_BYTES];
    bool b_found = false;
    for (std::uint32_t i = 0U; i < 4096U && !b_found; i++) {
        const Bytes seed = salt_no(i);
        std::memcpy(digest, seed.data(), sizeof digest);
        ASSERT_EQ(iKivoObtainSig(&signer, digest, key_->n.data(), sig, 0U), KIVOIMG_OK);
        b_found = sig[0] == 0x30;
    }
    ASSERT_TRUE(b_found);
    std::uint8_t second[KIVO_RSA_BYTES];
    ASSERT_EQ(iKivoObtainSig(&signer, digest, key_->n.data(), second, 1U), KIVOIMG_OK);
    std::uint8_t got[KIVO_RSA_BYTES];
    std::uint32_t passes = 0U;
    ASSERT_EQ(iKivoSignDigest(&signer, digest, key_->n.data(), got, &passes), KIVOIMG_OK);
    EXPECT_EQ(passes, second[0] == 0x30 ? 3U : 2U);
    if (passes == 2U) {
        EXPECT_EQ(Bytes(got, got + sizeof got), Bytes(second, second + sizeof second));
    }
    bool b_det = false;
    ASSERT_EQ(iKivoSigIsDeterministic(got, digest, key_->n.data(), KIVO_SIGN_MAX_PASSES, &b_det), KIVOIMG_OK);
    EXPECT_TRUE(b_det);
}

}  // namespace
