// Release signing with a key in a SoftHSM2 token: reproducible signatures by
// the token's raw RSA (asked for twice), refused where the key forbids it,
// the signing log without the PIN, and kivoimg tokens listing two keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_p11_fixture.h"
#include "test_util.h"

namespace {

using kt::Bytes;
using namespace p11t;

// Runs the kivoimg program against SoftHSM2 tokens and checks its exit status, output and files.
// The suite set-up builds the tokens, the PIN file and the input image once in a temporary
// directory, and the tests share them. Each command runs with that directory as its working
// directory, so the bare file names in the arguments resolve there, and SOFTHSM2_CONF in the
// environment leads the module to the tokens. Results are compared with openssl, with signing by
// key file, or through Python expressions over the JSON output. Tests write under different output
// names to keep their results apart.
kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

// A token "rel" with two key pairs: "release" (id 01, the shared openssl
// key imported) and "pss-only" (id 02, made in the token, its private key
// limited to CKM_RSA_PKCS_PSS).
class TokenRelease : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        key = new kt::RsaKey(kt::shared_key());
        kt::write_text(dir->path("softhsm2.conf"), "directories.tokendir = " + dir->path("tokens") +
                                                       "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ASSERT_EQ(kt::run_shell("mkdir " + kt::shell_quote(dir->path("tokens"))), 0);
        // Set before the first softhsm2-util command, because the child processes and the module
        // loaded by generate_in_token find the token directory through it.
        setenv("SOFTHSM2_CONF", dir->path("softhsm2.conf").c_str(), 1);
        unsetenv("KIVO_PKCS11_PIN");
        ASSERT_EQ(kt::run_shell("softhsm2-util --init-token --free --label rel --pin 1234 --so-pin 5678 >/dev/null"), 0);
        // The shell's && makes the import depend on the conversion, so one status covers both
        // steps.
        ASSERT_EQ(kt::run_shell("openssl pkcs8 -topk8 -nocrypt -in " + kt::shell_quote(key->pem_path) + " -out " +
                                kt::shell_quote(dir->path("k.p8")) + " && softhsm2-util --import " +
                                kt::shell_quote(dir->path("k.p8")) +
                                " --token rel --label release --id 01 --pin 1234 >/dev/null"),
                  0);
        // Needs the "rel" token to exist already. The one-entry list leaves out CKM_RSA_X_509,
        // which is what the raw RSA refusals below rest on.
        generate_in_token("pss-only", 2048, "rel", 0x02, {CKM_RSA_PKCS_PSS});
        // Its user PIN differs from the one in the "pin" file, so a listing that uses that file
        // cannot log in here.
        ASSERT_EQ(kt::run_shell("softhsm2-util --init-token --free --label other --pin 9999 --so-pin 5678 >/dev/null"),
                  0);
        kt::write_text(dir->path("pin"), "1234\n");
        kt::write_file(dir->path("in.img"), kt::pattern(7000, 2, 9));
    }
    static void TearDownTestSuite()
    {
        delete key;
        delete dir;
    }
    static kt::ToolRun run(const std::vector<std::string> &args) { return kivoimg(args, dir->dir); }
    // Builds a plain signing command without --deterministic; tests append further options after
    // the file names. An out of "t1" gives t1.img and t1.sig.
    static std::vector<std::string> sign_args(const std::string &object, const std::string &out)
    {
        return {"sign", "--key", "pkcs11:token=rel;object=" + object, "--pkcs11-module", SOFTHSM, "--pin-file", "pin",
                "in.img", out + ".img", out + ".sig"};
    }
    // Static pointers let all tests of the suite use one token set. They are filled in
    // SetUpTestSuite and deleted in TearDownTestSuite, so they are valid only between the two.
    static kt::TempDir *dir;
    static kt::RsaKey *key;
};

kt::TempDir *TokenRelease::dir = nullptr;
kt::RsaKey *TokenRelease::key = nullptr;

TEST_F(TokenRelease, DeterministicByRawRsaMatchesTheKeyFileAndOpensslVerifies)
{
    std::vector<std::string> args = sign_args("release", "t1");
    args.insert(args.end(), {"--deterministic", "--allow-raw-rsa"});
    // The message is evaluated only on failure, and then runs the command a second time to show
    // its error output.
    ASSERT_EQ(run(args).status, 0) << run(args).err;
    std::vector<std::string> again = sign_args("release", "t2");
    again.insert(again.end(), {"--deterministic", "--allow-raw-rsa"});
    ASSERT_EQ(run(again).status, 0);
    // The key file holds the same RSA key that was imported as "release", so a deterministic
    // signature has to come out byte for byte the same. No raw RSA option is given for a key file.
    ASSERT_EQ(run({"sign", "--key", key->pem_path, "--deterministic", "in.img", "f.img", "f.sig"}).status, 0);
    const Bytes sig = kt::read_file(dir->path("t1.sig"));
    EXPECT_EQ(kt::read_file(dir->path("t2.sig")), sig);
    EXPECT_EQ(kt::read_file(dir->path("f.sig")), sig);
    EXPECT_EQ(kt::read_file(dir->path("t2.img")), kt::read_file(dir->path("t1.img")));
    const Bytes out = kt::read_file(dir->path("t1.img"));
    // The last 256 bytes, the length of an RSA-2048 signature, are cut off the image. openssl must
    // accept the separate signature over what is left.
    kt::write_file(dir->path("padded.img"), Bytes(out.begin(), out.end() - 256));
    EXPECT_TRUE(openssl_accepts(*dir, key->pub_path, dir->path("padded.img"), sig.data()));
    const kt::ToolRun v = run({"verify", "--key", key->pub_path, "t1.img", "--json"});
    EXPECT_EQ(kt::py_json(*dir, v.out, "d['deterministic']"), "True") << v.out;
}

TEST_F(TokenRelease, RawRsaOnlyWhenAskedAndWhereTheKeyAllowsIt)
{
    struct Case {
        const char *object;
        std::vector<std::string> extra;
        const char *says;
    };
    // The first key allows raw RSA but the option is missing; the second has the option but its
    // key forbids the mechanism. Each case fails for one reason only.
    const std::vector<Case> cases = {
        {"release", {"--deterministic"}, "--allow-raw-rsa"},
        {"pss-only", {"--deterministic", "--allow-raw-rsa"}, "CKM_RSA_X_509"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        std::vector<std::string> args = sign_args(c.object, "no");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const kt::ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        // Both messages must name the mechanism; the first must also name the option that would
        // permit it.
        EXPECT_TRUE(kt::contains(r.err, c.says) && kt::contains(r.err, "CKM_RSA_X_509")) << r.err;
        // Both cases use the output name "no", so a refused run may leave neither an image nor a
        // signature behind.
        EXPECT_FALSE(kt::file_exists(dir->path("no.img")) || kt::file_exists(dir->path("no.sig")));
    }
    // The PSS-only key still signs with the token's own salt.
    EXPECT_EQ(run(sign_args("pss-only", "p")).status, 0);
}

TEST_F(TokenRelease, LogNamesTheTokenWithoutItsPin)
{
    // Neither the PIN nor the file it is kept in.
    for (const char *pin : {"pin-value=1234", "pin-source=file:pin"}) {
        // No --pin-file is given: the PIN comes from the URI's query part, once as a value and
        // once as a file name relative to the working directory.
        const std::vector<std::string> args = {"sign", "--key", std::string("pkcs11:token=rel;object=release?") + pin,
                                               "--pkcs11-module", SOFTHSM, "--log", "t.log", "in.img", "l.img",
                                               "l.sig"};
        const kt::ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << pin << ": " << r.err;
    }
    const std::string log = kt::read_text(dir->path("t.log"));
    // The whole log is searched. Looking for "pin" catches the attribute names pin-value and
    // pin-source and the file name as well as the PIN itself.
    EXPECT_FALSE(kt::contains(log, "1234") || kt::contains(log, "pin")) << log;
    // Only the text before the first newline is parsed, as one JSON record. It must still identify
    // the signer by a pkcs11: URI and the key's fingerprint.
    EXPECT_EQ(kt::py_json(*dir, log.substr(0U, log.find('\n')), "d['signer']['kind'] == 'token' and d['signer']['name'].startswith('pkcs11:') and "
                                 "d['fingerprint'] == '" + kt::openssl_fingerprint(key->pub_path) + "'"),
              "True")
        << log;
    EXPECT_EQ(run({"log-check", "t.log", "--key", key->pub_path, "l.img"}).status, 0);
}

TEST_F(TokenRelease, TokensListsBothKeysWithTheirUris)
{
    const kt::ToolRun r = run({"tokens", "--pkcs11-module", SOFTHSM, "--pin-file", "pin", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string fp = kt::openssl_fingerprint(key->pub_path);
    // A piece of Python that is spliced into the expressions below. It picks the token by label,
    // since "other" is in the same token directory and slot order is not fixed.
    const std::string t = "[t for t in d['tokens'] if t['label'] == 'rel'][0]";
    EXPECT_EQ(kt::py_json(*dir, r.out, t + "['logged_in'] and 'login required' in " + t + "['flags'] and " + t +
                                       "['manufacturer'] != '' and len(" + t + "['keys']) == 2"),
              "True")
        << r.out;
    const std::string rel = "[k for k in " + t + "['keys'] if k['label'] == 'release'][0]";
    const std::string pss = "[k for k in " + t + "['keys'] if k['label'] == 'pss-only'][0]";
    // Compares the whole record, so a field added to or removed from the listing fails here too.
    // In the URI the id byte 01 is percent-encoded as %01.
    EXPECT_EQ(kt::py_json(*dir, r.out, rel + " == {'label': 'release', 'id': '01', 'bits': 2048, 'private': True, "
                                         "'fingerprint': '" + fp + "', 'pss': True, 'raw_rsa': True, "
                                         "'uri': 'pkcs11:token=rel;object=release;id=%01'}"),
              "True")
        << r.out;
    // raw_rsa must be false for this key because its allowed mechanisms hold only
    // CKM_RSA_PKCS_PSS.
    EXPECT_EQ(kt::py_json(*dir, r.out, pss + "['pss'] and not " + pss + "['raw_rsa'] and " + pss + "['id'] == '02'"),
              "True")
        << r.out;
    // The URI it gives signs.
    const std::string uri = kt::py_json(*dir, r.out, pss + "['uri']");
    EXPECT_EQ(run({"sign", "--key", uri, "--pkcs11-module", SOFTHSM, "--pin-file", "pin", "in.img", "u.img", "u.sig"})
                  .status,
              0);

    // Text; without a PIN only the public keys, and it says why.
    const kt::ToolRun text = run({"tokens", "--pkcs11-module", SOFTHSM, "--pin-file", "pin"});
    // The URI is expected inside single quotes because its semicolons would otherwise end the
    // command in a shell.
    EXPECT_TRUE(kt::contains(text.out, "token rel (") && kt::contains(text.out, "key release, id 01, 2048 bits, key: sha256:" + fp) &&
                kt::contains(text.out, "raw RSA (CKM_RSA_X_509): not allowed") &&
                kt::contains(text.out, "--key 'pkcs11:token=rel;object=release;id=%01'"))
        << text.out;
    // Set-up removed KIVO_PKCS11_PIN from the environment and no PIN file is passed. The listing
    // must still succeed, with the public keys only.
    const kt::ToolRun nopin = run({"tokens", "--pkcs11-module", SOFTHSM});
    EXPECT_EQ(nopin.status, 0);
    EXPECT_TRUE(kt::contains(nopin.out, "no PIN given") && kt::contains(nopin.out, "public key only")) << nopin.out;
    // Covers both output streams of the run with the PIN and the run without it.
    EXPECT_FALSE(kt::contains(nopin.out + nopin.err + text.out + text.err, "1234"));
    // A module path that does not exist must end in status 2, not in an empty listing.
    const kt::ToolRun bad = run({"tokens", "--pkcs11-module", dir->path("missing.so")});
    EXPECT_EQ(bad.status, 2);
}

TEST_F(TokenRelease, TokensTriesThePinOnceOnATokenItDoesNotOpen)
{
    // "other" has its own PIN: the listing's PIN costs it one try, and no
    // more on later listings, while "rel" is listed every time.
    const std::string other = "[t for t in d['tokens'] if t['label'] == 'other'][0]";
    const std::string rel = "[t for t in d['tokens'] if t['label'] == 'rel'][0]['logged_in']";
    // The order matters: the first listing must report a refused PIN, the second that the PIN was
    // held back. The second is a separate run, so it cannot rely on anything the first kept in
    // memory.
    const std::vector<std::string> notes = {"refused the PIN", "is not tried"};
    for (const std::string &note : notes) {
        const kt::ToolRun r = run({"tokens", "--pkcs11-module", SOFTHSM, "--pin-file", "pin", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The note is looked for on "other" while "rel" must be logged in from the same listing,
        // so one token's refusal does not stop the rest.
        EXPECT_EQ(kt::py_json(*dir, r.out, "not " + other + "['logged_in'] and '" + note + "' in " + other + "['note'] and " +
                                           rel),
                  "True")
            << note << ": " << r.out;
    }
}

}  // namespace
