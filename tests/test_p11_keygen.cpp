// kivoimg keygen inside a SoftHSM2 token: the key pair is made there with
// the attributes that keep its private key inside, signs and verifies
// through the token URI, and a label or id in use is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <p11-kit/p11-kit.h>

#include "test_p11_fixture.h"
#include "test_util.h"

namespace {

using kt::Bytes;
using namespace p11t;

// Makes key pairs inside a SoftHSM2 token with kivoimg keygen, then checks the result from two
// sides: through the program's status, output and files, and by reading the token's objects
// directly with object_flags. The suite shares one token and directory, and keys made by one step
// stay there for the next. Labels therefore have to be new wherever a keygen is meant to succeed,
// and the order of steps within a test matters.
kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The boolean attributes of the objects labelled label in token fw, one
// string per object: its class and the attributes as 0/1.
std::vector<std::string> object_flags(const std::string &label)
{
    std::vector<std::string> out;
    CK_FUNCTION_LIST *m = p11_kit_module_load(SOFTHSM.c_str(), 0);
    if (m == nullptr || p11_kit_module_initialize(m) != CKR_OK) {
        return out;
    }
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    if (m->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) {
        // After an error n may exceed the eight entries of slots, so the loop is skipped.
        n = 0;
    }
    for (CK_ULONG i = 0; i < n; i++) {
        CK_TOKEN_INFO tok;
        CK_SESSION_HANDLE s = 0;
        if (m->C_GetTokenInfo(slots[i], &tok) != CKR_OK || std::memcmp(tok.label, "fw ", 3) != 0 ||
            m->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
            continue;
        }
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        // Private objects are only found after a login; without it a key pair would show up as its
        // public half alone.
        m->C_Login(s, CKU_USER, pin, 4);
        std::string lab = label;
        CK_ATTRIBUTE find = {CKA_LABEL, &lab[0], lab.size()};
        // Four handles hold two whole pairs, enough to show a second pair made under a label that
        // should have only one.
        CK_OBJECT_HANDLE objs[4];
        CK_ULONG count = 0;
        m->C_FindObjectsInit(s, &find, 1);
        m->C_FindObjects(s, objs, 4, &count);
        m->C_FindObjectsFinal(s);
        for (CK_ULONG j = 0; j < count; j++) {
            CK_OBJECT_CLASS cls = 0;
            CK_BBOOL b[6] = {};
            // The order of b sets the order of the digits: token, private, sensitive, extractable,
            // sign, verify. An attribute the object lacks makes the call return an error but the
            // others are still filled in, which is why the result is not tested.
            CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},      {CKA_TOKEN, &b[0], 1},
                                {CKA_PRIVATE, &b[1], 1},          {CKA_SENSITIVE, &b[2], 1},
                                {CKA_EXTRACTABLE, &b[3], 1},      {CKA_SIGN, &b[4], 1},
                                {CKA_VERIFY, &b[5], 1}};
            m->C_GetAttributeValue(s, objs[j], a, 7);   // a public key lacks some: they stay 0
            std::string f = (cls == CKO_PRIVATE_KEY) ? "private" : (cls == CKO_PUBLIC_KEY) ? "public" : "other";
            for (CK_BBOOL v : b) {
                f += (v == CK_TRUE) ? "1" : "0";
            }
            out.push_back(f);
        }
        m->C_Logout(s);
        m->C_CloseSession(s);
    }
    p11_kit_module_finalize(m);
    p11_kit_module_release(m);
    return out;
}

class TokenKeygen : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        key = new kt::RsaKey();
        make_softhsm_token(*dir, key);
        kt::write_file(dir->path("in.img"), kt::pattern(5000));
    }
    static void TearDownTestSuite()
    {
        delete key;
        delete dir;
    }
    // Adds the module and the right PIN file to its own copy of the arguments. Runs that need a
    // wrong PIN, a PIN in the URI or none at all call kivoimg directly.
    static kt::ToolRun run(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--pkcs11-module", SOFTHSM, "--pin-file", "pin"});
        return kivoimg(args, dir->dir);
    }
    static kt::TempDir *dir;
    static kt::RsaKey *key;
};

kt::TempDir *TokenKeygen::dir = nullptr;
kt::RsaKey *TokenKeygen::key = nullptr;

TEST_F(TokenKeygen, AKeyMadeInTheTokenSignsThereAndNeverLeavesIt)
{
    const std::string uri = "pkcs11:token=fw;object=born-here";
    kt::ToolRun r = run({"keygen", "--key", uri, "-o", "born"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fingerprint is worked out by openssl from the file keygen wrote, so the one kivoimg
    // prints is compared with an independent value.
    const std::string fp = kt::openssl_fingerprint(dir->path("born.pub.pem"));
    // rfind with position 0 can only match at the start, so this tests for a prefix; other output
    // may follow.
    EXPECT_EQ(r.out.rfind("key: sha256:" + fp + "\n", 0), 0U) << r.out;
    std::string text;
    ASSERT_EQ(kt::run_shell("openssl pkey -pubin -in " + kt::shell_quote(dir->path("born.pub.pem")) + " -noout -text",
                            &text),
              0);
    EXPECT_TRUE(contains(text, "Public-Key: (2048 bit)")) << text;
    EXPECT_TRUE(contains(text, "Exponent: 65537")) << text;

    // The private key: token, private, sensitive, not extractable, signs;
    // the public key: token, verifies.
    std::vector<std::string> flags = object_flags("born-here");
    // The token may list the pair in either order. Sorted, "private" comes before "public", as r
    // precedes u, and the fixed indices below hold.
    std::sort(flags.begin(), flags.end());
    ASSERT_EQ(flags.size(), 2U);
    // Read digit by digit: token 1, private 1, sensitive 1, extractable 0, sign 1, verify 0.
    EXPECT_EQ(flags[0], "private111010");
    // Seven characters are the class and the token digit, and the last character is the verify
    // digit. The digits between them are left open.
    EXPECT_EQ(flags[1].substr(0, 7), "public1");
    EXPECT_EQ(flags[1].back(), '1');

    r = run({"sign", "--key", uri, "in.img", "out.img", "out.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("key: sha256:" + fp + "\n", 0), 0U) << r.out;
    const Bytes o = kt::read_file(dir->path("out.img"));
    kt::write_file(dir->path("padded.img"), Bytes(o.begin(), o.end() - 256));
    // The signature is the last 256 bytes of out.img, passed as a pointer into o, so o has to stay
    // alive during the call.
    EXPECT_TRUE(openssl_accepts(*dir, dir->path("born.pub.pem"), dir->path("padded.img"), o.data() + o.size() - 256));
    r = kivoimg({"verify", "--key", uri, "--pkcs11-module", SOFTHSM, "out.img"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so any further line would fail the test, and the key line must
    // repeat the fingerprint seen at keygen.
    EXPECT_EQ(r.out, "key: sha256:" + fp + "\nout.img: signature OK\n");
    r = kivoimg({"pubkey", "--key", uri, "--pkcs11-module", SOFTHSM}, dir->dir);
    const Bytes pub = kt::read_file(dir->path("born.pub.pem"));
    // The public key read back from the token must match the file from keygen byte for byte.
    EXPECT_EQ(r.out, std::string(pub.begin(), pub.end()));

    // Its private key cannot leave the token for a configuration.
    r = kivoimg({"key-config", "--key", uri, "-o", "born.cfg"}, dir->dir);
    // The refusal alone is not enough; the file check below shows that no configuration was begun
    // either.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "stays there")) << r.err;
    EXPECT_FALSE(kt::file_exists(dir->path("born.cfg")));
}

TEST_F(TokenKeygen, ALabelOrIdInUseIsRefusedAndNothingIsMade)
{
    struct Case {
        const char *name;
        std::string uri;
        const char *says;
    };
    // In the id row the label fresh is unused, so only the id can clash: %01 is the byte 0x01,
    // under which release-2026 was imported. The last two rows fail before any key could be made,
    // for want of a label and of a token.
    const Case cases[] = {
        {"label of an imported key", "pkcs11:token=fw;object=release-2026", "already holds an object labelled"},
        {"label of a generated key", "pkcs11:token=fw;object=gen", "already holds an object labelled"},
        {"id in use", "pkcs11:token=fw;object=fresh;id=%01", "already holds an object with id 01"},
        {"no label", "pkcs11:token=fw", "needs the new key's label"},
        {"no such token", "pkcs11:token=none;object=fresh", "no token matches"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const kt::ToolRun r = run({"keygen", "--key", c.uri, "-o", "refused"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        // A fingerprint on stdout would announce a key that was not made.
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(kt::file_exists(dir->path("refused.pub.pem")));
    }
    // The missing file says nothing about the token, so the token itself is asked whether a
    // refused run left a key called fresh.
    EXPECT_TRUE(object_flags("fresh").empty());
    // The wrong PIN, and options of key files.
    kt::ToolRun r = kivoimg({"keygen", "--key", "pkcs11:token=fw;object=fresh", "--pkcs11-module", SOFTHSM,
                             "--pin-file", "wrong-pin"},
                            dir->dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "wrong PIN")) << r.err;
    r = run({"keygen", "--key", "pkcs11:token=fw;object=fresh", "--config"});
    EXPECT_EQ(r.status, 2);
    // The keygen for fresh further down can only succeed if these two refusals also left the label
    // unused.
    EXPECT_TRUE(object_flags("fresh").empty());

    // A PIN in the URI is never shown.
    r = kivoimg({"keygen", "--key", "pkcs11:token=fw;object=pinned?pin-value=1234", "--pkcs11-module", SOFTHSM},
                dir->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Both streams are searched, and the next line makes sure the key is still named by its URI
    // without the PIN.
    EXPECT_FALSE(contains(r.out + r.err, "1234")) << r.out;
    EXPECT_TRUE(contains(r.out, "object=pinned")) << r.out;

    // An id of its own, then the same label again.
    r = run({"keygen", "--key", "pkcs11:token=fw;object=fresh;id=%7a%7b"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two objects are one pair, the public and the private key.
    EXPECT_EQ(object_flags("fresh").size(), 2U);
    r = run({"keygen", "--key", "pkcs11:token=fw;object=fresh;id=%7c"});
    EXPECT_EQ(r.status, 2);
    // The id %7c was free, so the label caused the refusal. The count of 2 shows that no second
    // pair was added beside the first.
    EXPECT_EQ(object_flags("fresh").size(), 2U);
    r = kivoimg({"verify", "--key", "pkcs11:token=fw;id=%7a%7b", "--pkcs11-module", SOFTHSM, "in.img", "in.img"},
                dir->dir);
    EXPECT_EQ(r.status, 1) << r.err;   // found by its id: a key, and in.img no signature of it

    // The public key file cannot be written: the pair is made all the same,
    // and the message says so.
    r = run({"keygen", "--key", "pkcs11:token=fw;object=no-file", "-o", "no/such/dir/k"});
    // The pair exists before the file is written, so the run fails with a key already made. The
    // message has to give its URI, since repeating the same command would be refused for a label
    // in use.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "stays in the token all the same (pkcs11:token=fw;object=no-file)")) << r.err;
    // Confirms in the token what the message claims: both halves of the pair are there.
    EXPECT_EQ(object_flags("no-file").size(), 2U);
}

}  // namespace
