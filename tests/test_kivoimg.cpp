// The companion program kivoimg, run as a user runs it, with the openssl
// command line and python3 as independent oracles.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.h"

namespace {

using kt::Bytes;

// The result carries the exit status and both output streams, which the tests check separately:
// verdicts and reports are looked for in out, refusals and warnings in err. The working directory
// is the caller's to choose, so relative names are looked up there.
kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

// An empty part is found in any text, so an expectation with an empty string would pass whatever
// the program printed.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A padded image as the intake makes it: the image followed by zero bytes.
Bytes padded(const Bytes &img, std::size_t taken, std::size_t align)
{
    // taken may be smaller than the data, which drops bytes that lie behind the image proper: the
    // dtbo case further down keeps 4096 of 5000. It must not be larger, or the range would run
    // past the end of img.
    Bytes p(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(taken));
    // Rounds up to the next multiple: 5000 with align 4096 gives 9095 / 4096 = 2, so 8192 bytes,
    // 3192 of them zero. A length that is already a multiple stays as it is. align must not be 0,
    // because it divides.
    p.resize((taken + align - 1) / align * align, 0);
    return p;
}

// Gets the digest from openssl rather than from the code under test. With -r the hex digest comes
// first on the line, so its 64 characters are cut off the front. Each call writes sha.in in dir
// again. A failed command is recorded with EXPECT, since the ASSERT macros need a function that
// returns void.
std::string sha256_hex(const kt::TempDir &dir, const Bytes &data)
{
    const std::string path = dir.path("sha.in");
    kt::write_file(path, data);
    std::string out;
    EXPECT_EQ(kt::run_shell("openssl dgst -sha256 -r " + kt::shell_quote(path), &out), 0);
    return out.substr(0, 64);
}

// data is passed as bytes and written to a file, while pub and sig are paths of files that must
// already exist. openssl hashes the data itself, so the caller hands over the padded image, not a
// digest. The salt length and the MGF1 hash are fixed to 32 and SHA-256. False also comes back
// when openssl cannot read one of the files, not just for a bad signature.
bool openssl_verifies(const kt::TempDir &dir, const std::string &pub, const Bytes &data, const std::string &sig)
{
    const std::string path = dir.path("ossl.in");
    kt::write_file(path, data);
    return kt::run_shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                         "-sigopt rsa_mgf1_md:sha256 -verify " + kt::shell_quote(pub) + " -signature " +
                         kt::shell_quote(sig) + " " + kt::shell_quote(path) + " >/dev/null 2>&1") == 0;
}

// One RSA-2048 key in every form kivoimg reads, made once for all tests.
struct Keys {
    // Holds the three derived files, key.pkcs1.pem, key.rsapub.pem and key.cfg. The pkcs8 and spki
    // paths lead to the shared key's own files instead.
    kt::TempDir dir;
    kt::RsaKey key;
    // The demo key, used where a signature has to meet a key that did not make it. kivoimg prints
    // a warning line for this key, which changes the number of lines a test must expect.
    kt::RsaKey other;
    std::string cfg;       // configuration from key-config
    std::string pkcs1;     // BEGIN RSA PRIVATE KEY
    std::string pkcs8;     // BEGIN PRIVATE KEY (openssl genrsa's form)
    std::string spki;      // BEGIN PUBLIC KEY
    std::string rsa_pub;   // BEGIN RSA PUBLIC KEY
};

// Two lifetimes meet in this fixture: the keys are made once and shared by the whole suite, while
// the directory and the image are fresh for each test. A test may therefore write what it likes
// under p(), but must leave the files in keys() as they are.
class Kivoimg : public ::testing::Test {
protected:
    // Derives the other forms from the PKCS#8 file, so they hold one and the same key and a
    // signature made with one form must verify with another. The configuration comes from kivoimg
    // key-config, so a failure of that subcommand already shows here, before any test body.
    static void SetUpTestSuite()
    {
        // keys_ is set before the first ASSERT can return, so TearDownTestSuite frees the object
        // even when the set-up stops half way.
        keys_ = new Keys;
        Keys &k = *keys_;
        k.key = kt::shared_key();
        k.other = kt::demo_key();
        k.pkcs8 = k.key.pem_path;
        k.spki = k.key.pub_path;
        k.pkcs1 = k.dir.path("key.pkcs1.pem");
        k.rsa_pub = k.dir.path("key.rsapub.pem");
        k.cfg = k.dir.path("key.cfg");
        const std::string in = kt::shell_quote(k.pkcs8);
        ASSERT_EQ(kt::run_shell("openssl rsa -in " + in + " -traditional -out " + kt::shell_quote(k.pkcs1) +
                                " 2>/dev/null"), 0);
        ASSERT_EQ(kt::run_shell("openssl rsa -in " + in + " -RSAPublicKey_out -out " + kt::shell_quote(k.rsa_pub) +
                                " 2>/dev/null"), 0);
        ASSERT_EQ(kivoimg({"key-config", "--key", k.pkcs8, "-o", k.cfg}, k.dir.dir).status, 0);
    }
    static void TearDownTestSuite()
    {
        delete keys_;
        keys_ = nullptr;
    }

    void SetUp() override
    {
        // 5000 bytes is above the 608-byte minimum of the intake and no multiple of 4096. The
        // image is thus accepted, and its padded form, 8192 bytes, differs from the file.
        img_ = kt::pattern(5000);
        kt::write_file(dir_.path("in.img"), img_);
    }

    const Keys &keys() const { return *keys_; }
    // Builds a path in this test's own directory; it does not create or check the file.
    std::string p(const std::string &name) const { return dir_.path(name); }
    kt::ToolRun run(const std::vector<std::string> &args) const { return kivoimg(args, dir_.dir); }

    // Sign in.img with the signing tool; its outputs are tool.img / tool.sig.
    void tool_sign()
    {
        const kt::ToolRun r =
            kt::run_tool({keys().cfg, p("in.img"), p("tool.img"), p("tool.sig")}, dir_.dir);
        // An ASSERT in a helper leaves just the helper. After a failure here the calling test
        // still runs on, without a usable tool.sig, and this first message is the one that
        // explains the rest.
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // A python-made signature over digest_hex with the property of mode
    // (tests/pss_search.py).
    Bytes search_sig(const std::string &mode, const std::string &digest_hex) const
    {
        // The script gets the modulus and the private exponent in hex, so it can make signatures
        // that an ordinary signer would not be asked for. It prints the result in hex, which is
        // turned back into bytes at the end.
        std::string out;
        EXPECT_EQ(kt::run_shell("python3 " + kt::shell_quote(KIVO_SOURCE_DIR "/tests/pss_search.py") + " " + mode + " " +
                                    kt::to_hex(keys().key.n) + " " + kt::to_hex(keys().key.d) + " " + digest_hex,
                                &out),
                  0);
        return kt::from_hex(out);
    }

    // One object for the suite, owned through this raw pointer: created in SetUpTestSuite and
    // deleted in TearDownTestSuite. Tests reach it through the const accessor keys().
    static Keys *keys_;
    kt::TempDir dir_;
    Bytes img_;
};

Keys *Kivoimg::keys_ = nullptr;

// Five key forms times two ways of naming the signature, so private and public forms, PEM and
// configuration, must lead to the same verdict.
TEST_F(Kivoimg, VerifiesTheSigningToolsOutputWithEveryKeyForm)
{
    tool_sign();
    const Keys &k = keys();
    for (const std::string &key : {k.cfg, k.pkcs1, k.pkcs8, k.spki, k.rsa_pub}) {
        SCOPED_TRACE(key);
        // The signature is either a file of its own or the tail of the signed image, in which case
        // one file name is enough. Both runs are made before the loop body starts. The second puts
        // --key behind the file name, so options are also tried after the files.
        for (const kt::ToolRun &r : {run({"verify", "--key", key, p("in.img"), p("tool.sig")}),
                                     run({"verify", p("tool.img"), "--key", key})}) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.substr(r.out.size() - 3), "OK\n") << r.out;
        }
    }
    // The padded image verifies as well, and --raw takes it as it is.
    kt::write_file(p("padded.img"), padded(img_, img_.size(), 4096));
    // Padding twice changes nothing: 8192 is already a multiple of 4096, so the same bytes are
    // hashed as for the 5000-byte file.
    EXPECT_EQ(run({"verify", "--key", k.spki, p("padded.img"), p("tool.sig")}).status, 0);
    EXPECT_EQ(run({"verify", "--raw", p("padded.img"), p("tool.sig"), "--key", k.spki}).status, 0);
    // With --raw the 5000 bytes are hashed without the padding that the signature covers, so the
    // digests differ. The status is 1, the verdict that a signature does not verify, and not 2,
    // which stands for unusable input.
    EXPECT_EQ(run({"verify", "--key", k.spki, "--raw", p("in.img"), p("tool.sig")}).status, 1);
}

// Signs once from the configuration and once from the PEM key, then checks the files byte by byte,
// with openssl, and with kivoimg verify.
TEST_F(Kivoimg, SignWritesWhatOpensslAndTheToolsFormatAgreeWith)
{
    const Keys &k = keys();
    // These are two of the forms that hold the private half. The second round writes over out.img
    // and out.sig of the first, so sign must also accept output files that already exist.
    for (const std::string &key : {k.cfg, k.pkcs8}) {
        SCOPED_TRACE(key);
        const kt::ToolRun r = run({"sign", "--key", key, p("in.img"), p("out.img"), p("out.sig")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        const Bytes pad = padded(img_, img_.size(), 4096);
        const Bytes out = kt::read_file(p("out.img"));
        const Bytes sig = kt::read_file(p("out.sig"));
        ASSERT_EQ(sig.size(), 256U);
        // The signed image is the padded image with the signature behind it: 8192 + 256 = 8448
        // bytes. The size checks are ASSERTs because the comparisons below read fixed ranges of
        // both buffers.
        ASSERT_EQ(out.size(), pad.size() + 256U);
        EXPECT_TRUE(std::equal(pad.begin(), pad.end(), out.begin()));
        EXPECT_TRUE(std::equal(sig.begin(), sig.end(), out.begin() + static_cast<std::ptrdiff_t>(pad.size())));
        // A signature that begins with 0x30 is one the device does not accept, though it may be
        // valid RSASSA-PSS, so sign must not hand one out.
        EXPECT_NE(sig[0], 0x30);
        EXPECT_TRUE(openssl_verifies(dir_, k.spki, pad, p("out.sig")));
        EXPECT_EQ(run({"verify", "--key", k.rsa_pub, p("out.img")}).status, 0);
        // The digest line is the SHA-256 of the padded image.
        EXPECT_TRUE(contains(r.out, sha256_hex(dir_, pad))) << r.out;
        // The private exponent must not show up on either stream, since output like this tends to
        // end up in build logs.
        EXPECT_FALSE(contains(r.out + r.err, kt::to_hex(k.key.d)));
    }
    // The salt is random: two runs in the same second give two signatures.
    ASSERT_EQ(run({"sign", "--key", k.cfg, p("in.img"), p("again.img"), p("again.sig")}).status, 0);
    // out.sig is left from the loop's last round, made with the same key in PEM form over the same
    // image, so the key and the message cannot account for a difference.
    EXPECT_NE(kt::read_file(p("again.sig")), kt::read_file(p("out.sig")));
}

// Follows the path for a key that kivoimg itself does not hold: digest prints what has to be
// signed, openssl signs it, and attach checks the result and writes the same two outputs that sign
// would.
TEST_F(Kivoimg, DigestAndAttachTakeAnOpensslSignature)
{
    const Keys &k = keys();
    const Bytes pad = padded(img_, img_.size(), 4096);
    const kt::ToolRun d = run({"digest", p("in.img"), "--padded", p("padded.img")});
    ASSERT_EQ(d.status, 0) << d.err;
    // Standard output is the hex digest and a newline and nothing else, so a script can pass it on
    // as it is.
    EXPECT_EQ(d.out, sha256_hex(dir_, pad) + "\n");
    EXPECT_EQ(kt::read_file(p("padded.img")), pad);

    // An outside signer signs the digest; try salts until the first byte is
    // not 0x30 (openssl draws a new salt every time).
    kt::write_file(p("digest.bin"), kt::from_hex(d.out));
    Bytes sig;
    // The empty check lets the first round run. With a 2048-bit modulus the first byte is 0x30 in
    // less than one signature out of a hundred, so twenty tries in a row will not all hit it in
    // practice.
    for (int i = 0; i < 20 && (sig.empty() || sig[0] == 0x30); i++) {
        // pkeyutl signs the 32 bytes as a finished digest; openssl dgst would hash them a second
        // time, and the signature would then not match the image. digest:sha256 tells it which
        // hash the PSS encoding uses.
        ASSERT_EQ(kt::run_shell("openssl pkeyutl -sign -inkey " + kt::shell_quote(k.pkcs8) +
                                " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256"
                                " -in " + kt::shell_quote(p("digest.bin")) + " -out " +
                                kt::shell_quote(p("ext.sig"))),
                  0);
        sig = kt::read_file(p("ext.sig"));
    }
    ASSERT_EQ(sig.size(), 256U);
    EXPECT_EQ(run({"verify", "--key", k.spki, p("in.img"), p("ext.sig")}).status, 0);

    // The public key is enough here, because attach just has to verify what the outside signer
    // returned.
    const kt::ToolRun a = run({"attach", "--key", k.spki, p("in.img"), p("ext.sig"), p("out.img"), p("out.sig")});
    ASSERT_EQ(a.status, 0) << a.err;
    Bytes want = pad;
    want.insert(want.end(), sig.begin(), sig.end());
    EXPECT_EQ(kt::read_file(p("out.img")), want);
    EXPECT_EQ(kt::read_file(p("out.sig")), sig);
    EXPECT_EQ(run({"verify", "--key", k.cfg, p("out.img")}).status, 0);
}

// Each altered input breaks one thing and leaves the rest valid, so the reason reported can be
// tied to that one change. Every case goes through verify, verify --json and attach.
TEST_F(Kivoimg, RefusesSignaturesThatDoNotVerify)
{
    tool_sign();
    const Keys &k = keys();
    const Bytes sig = kt::read_file(p("tool.sig"));
    Bytes changed_img = img_;
    changed_img[100] ^= 1;
    kt::write_file(p("changed.img"), changed_img);
    // One byte short and, below, one byte long: the two lengths next to the valid 256.
    kt::write_file(p("short.sig"), Bytes(sig.begin(), sig.end() - 1));
    Bytes long_sig = sig;
    long_sig.push_back(0);
    kt::write_file(p("long.sig"), long_sig);
    Bytes flipped = sig;
    // Byte 200 is far behind the leading bytes, which stay the same. The number therefore keeps
    // its size relative to the modulus, and the signature fails in the PSS check rather than in
    // the range check.
    flipped[200] ^= 0x40;
    kt::write_file(p("flipped.sig"), flipped);
    // 256 bytes of 0xFF are the largest number that fits, so no 2048-bit modulus lies above it.
    kt::write_file(p("ff.sig"), Bytes(256, 0xFF));
    const std::string digest = sha256_hex(dir_, padded(img_, img_.size(), 4096));
    // s + n leaves the same remainder modulo n as s, so the RSA operation gives the same result
    // for both. Nothing but a comparison with the modulus can tell this signature from a valid
    // one.
    kt::write_file(p("plus_n.sig"), search_sig("plus_n", digest));

    struct Case {
        const char *name;
        std::string key;
        std::string image;
        std::string sig;
        const char *reason;
        const char *code;   // the document's reason_code
    };
    // PSS takes its mask from the hash inside the signature, not from the image. With the right
    // key the padding comes out well formed even for a changed image, and just the last hash
    // comparison fails. With another key or a damaged signature the padding itself is wrong. That
    // is what allows image_changed and wrong_key to be told apart.
    const std::vector<Case> cases = {
        {"changed image byte", k.spki, p("changed.img"), p("tool.sig"), "does not match the image", "image_changed"},
        // Below the other modulus or not, depending on the two keys: another key's either way.
        {"another key", k.other.pub_path, p("in.img"), p("tool.sig"), "does not verify with this key", "wrong_key"},
        {"above every modulus", k.spki, p("in.img"), p("ff.sig"), "does not verify with this key", "wrong_key"},
        {"changed signature byte", k.spki, p("in.img"), p("flipped.sig"), "does not verify", "wrong_key"},
        {"255-byte signature", k.spki, p("in.img"), p("short.sig"), "255 bytes, not 256", "signature_length"},
        {"257-byte signature", k.spki, p("in.img"), p("long.sig"), "257 bytes, not 256", "signature_length"},
        {"s + n", k.spki, p("in.img"), p("plus_n.sig"), "the device would accept it, but RFC 8017 rejects it",
         "not_below_modulus"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const kt::ToolRun r = run({"verify", "--key", c.key, c.image, c.sig});
        // A signature of the wrong length counts as one that does not verify, status 1. An empty
        // signature file, in the bad input test, gets status 2 instead.
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(kt::contains_any(r.err, c.reason)) << r.err;
        // One line says why; the other key, the demo key, adds its warning.
        const bool b_demo = c.key == kt::demo_key().pub_path;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), b_demo ? 2 : 1) << r.err;
        // The warning must appear for the demo key and must be absent for the others, so the check
        // goes both ways.
        EXPECT_EQ(kt::contains(r.err, "kivoimg: warning: "), b_demo) << r.err;
        // The key line goes to the log on failure as on success.
        EXPECT_EQ(r.out, "key: sha256:" + kt::openssl_fingerprint(c.key) + "\n") << r.out;
        const kt::ToolRun j = run({"verify", "--json", "--key", c.key, c.image, c.sig});
        EXPECT_EQ(j.status, 1);
        EXPECT_TRUE(kt::has_reason_code(j.out, c.code)) << j.out;
        // attach checks the same way and writes nothing.
        const kt::ToolRun a =
            run({"attach", "--key", c.key, "--allow-demo-key", c.image, c.sig, p("a.img"), p("a.sig")});
        EXPECT_EQ(a.status, 1) << a.err;
        // The names stay the same through the loop and are not removed in between, so a file
        // written for one case would also fail the cases after it.
        EXPECT_FALSE(kt::file_exists(p("a.img")) || kt::file_exists(p("a.sig")));
    }
}

// Valid for the standard, refused for the device: the test first shows with openssl that the
// signature is good, then that attach and verify both turn it down.
TEST_F(Kivoimg, AttachRefusesAValidSignatureThatBeginsWith0x30)
{
    const std::string digest = sha256_hex(dir_, padded(img_, img_.size(), 4096));
    const Bytes sig = search_sig("x30", digest);
    ASSERT_EQ(sig.size(), 256U);
    // Makes sure the script delivered the property asked for; otherwise the refusals below would
    // be tested with an ordinary signature.
    ASSERT_EQ(sig[0], 0x30);
    kt::write_file(p("x30.sig"), sig);
    // It is a valid RSASSA-PSS signature for openssl...
    EXPECT_TRUE(openssl_verifies(dir_, keys().spki, padded(img_, img_.size(), 4096), p("x30.sig")));
    // ...but not for the device.
    const kt::ToolRun a =
        run({"attach", "--key", keys().spki, p("in.img"), p("x30.sig"), p("out.img"), p("out.sig")});
    // Status 1, as for a signature that does not verify: the files are readable and well formed,
    // and a new signature with another salt solves it.
    EXPECT_EQ(a.status, 1);
    EXPECT_TRUE(contains(a.err, "begins with 0x30")) << a.err;
    EXPECT_TRUE(contains(a.err, "sign again")) << a.err;
    EXPECT_FALSE(kt::file_exists(p("out.img")) || kt::file_exists(p("out.sig")));
    EXPECT_EQ(run({"verify", "--key", keys().spki, p("in.img"), p("x30.sig")}).status, 1);
}

// Each case has one fault among arguments that are otherwise good, and the loop holds them all to
// the same contract: status 2, one line on standard error, no output file.
TEST_F(Kivoimg, BadInputGetsStatus2AndOneClearLine)
{
    const Keys &k = keys();
    tool_sign();
    ASSERT_EQ(mkdir(p("adir").c_str(), 0700), 0);
    kt::write_file(p("empty"), Bytes());
    // The PEM frame is correct and the content is proper base64, but twelve characters hold nine
    // bytes, far too few for an RSA key. The refusal must therefore come from reading the key
    // structure, not from the frame.
    kt::write_text(p("garbage.pem"), "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n");
    kt::write_text(p("garbage.cfg"), "hello\nworld\n");
    // One byte below the minimum of 608; the info test shows that 608 itself is accepted.
    kt::write_file(p("short.img"), kt::pattern(607));
    kt::write_file(p("tiny"), kt::pattern(100));
    kt::write_file(p("huge.img"), Bytes());
    // One byte more than 2^32. Cut down to 32 bits, this size would be 1 and the file would be
    // reported as too short, so the expected "too large" shows that the full size was looked at.
    // 1LL keeps the shift from overflowing an int.
    ASSERT_EQ(truncate(p("huge.img").c_str(), (1LL << 32) + 1), 0);   // sparse: takes no room
    const std::string enc = p("enc.pem");
    const std::string rsa1024 = p("rsa1024.pem");
    const std::string e3 = p("e3.pem");
    // Encrypted PKCS#8 has a PEM label of its own. The traditional form below keeps the label
    // BEGIN RSA PRIVATE KEY and marks the encryption in header lines inside the block, so the two
    // have to be recognised in different ways.
    ASSERT_EQ(kt::run_shell("openssl pkey -in " + kt::shell_quote(k.pkcs8) + " -aes-128-cbc -passout pass:secret -out " +
                            kt::shell_quote(enc)), 0);
    const std::string enc1 = p("enc.pkcs1.pem");
    ASSERT_EQ(kt::run_shell("openssl rsa -in " + kt::shell_quote(k.pkcs8) +
                            " -traditional -aes128 -passout pass:secret -out " + kt::shell_quote(enc1) + " 2>/dev/null"),
              0);
    // A sound key of the wrong size, and next a 2048-bit key with exponent 3: both parse, so they
    // must be refused for their parameters.
    ASSERT_EQ(kt::run_shell("openssl genrsa -out " + kt::shell_quote(rsa1024) + " 1024 2>/dev/null"), 0);
    ASSERT_EQ(kt::run_shell("openssl genrsa -3 -out " + kt::shell_quote(e3) + " 2048 2>/dev/null"), 0);

    struct Case {
        // More than a label: the loop expects text on standard output exactly when the name
        // contains "--json". A new case must be named accordingly.
        const char *name;
        std::vector<std::string> args;
        const char *reason;
    };
    const std::string sig = p("tool.sig");
    const std::string img = p("in.img");
    // Cases that could write a file use o.img and o.sig for the outputs they should not produce,
    // because those are the names the loop looks for. A case with other output names needs a check
    // of its own, as the one that names the key file has after the loop.
    const std::vector<Case> cases = {
        {"missing key", {"verify", "--key", p("nokey"), img, sig}, "No such file"},
        {"key is a directory", {"verify", "--key", p("adir"), img, sig}, "is a directory"},
        {"empty key", {"verify", "--key", p("empty"), img, sig}, "is empty"},
        {"garbage PEM", {"verify", "--key", p("garbage.pem"), img, sig}, "malformed PEM key"},
        {"garbage configuration", {"verify", "--key", p("garbage.cfg"), img, sig}, "AUTH_PARAM_N"},
        {"encrypted PEM", {"verify", "--key", enc, img, sig}, "encrypted"},
        {"encrypted PKCS#1 PEM", {"sign", "--key", enc1, img, p("o.img"), p("o.sig")}, "encrypted"},
        {"RSA-1024", {"verify", "--key", rsa1024, img, sig}, "1024 bits"},
        {"exponent 3", {"verify", "--key", e3, img, sig}, "public exponent is 3"},
        {"public key for signing", {"sign", "--key", k.spki, img, p("o.img"), p("o.sig")}, "public key"},
        {"missing image", {"verify", "--key", k.spki, p("noimg"), sig}, "No such file"},
        {"image is a directory", {"verify", "--key", k.spki, p("adir"), sig}, "is a directory"},
        {"empty image", {"verify", "--key", k.spki, p("empty"), sig}, "is empty"},
        {"607-byte image", {"verify", "--key", k.spki, p("short.img"), sig}, "shorter than the 608 bytes"},
        {"image beyond 32 bits", {"verify", "--key", k.spki, p("huge.img"), sig}, "too large"},
        {"missing signature", {"verify", "--key", k.spki, img, p("nosig")}, "No such file"},
        {"empty signature", {"verify", "--key", k.spki, img, p("empty")}, "is empty"},
        {"empty signed image", {"verify", "--key", k.spki, p("empty")}, "is empty"},
        {"signed image shorter than a signature", {"verify", "--key", k.spki, p("tiny")}, "shorter than a 256-byte"},
        {"info of a short image", {"info", p("short.img")}, "shorter than the 608 bytes"},
        {"info --json of a short image", {"info", "--json", p("short.img")}, "shorter than the 608 bytes"},
        {"digest of a directory", {"digest", p("adir")}, "is a directory"},
        {"no key", {"verify", img, sig}, "--key KEY is required"},
        {"unknown option", {"verify", "--nope", "--key", k.spki, img, sig}, "unknown option --nope"},
        {"option of another subcommand", {"digest", "--raw", img}, "does not apply"},
        // Named as written, not by its value or a neighbouring word.
        {"option with a value that does not apply", {"digest", "--key", k.spki, img}, "option --key does not"},
        {"short option in a group", {"info", "-fx", img}, "option -f does not"},
        {"unknown subcommand", {"frobnicate"}, "unknown subcommand"},
        {"mistyped subcommand", {"sing", "--key", k.cfg}, "unknown subcommand 'sing'; did you mean 'sign'?"},
        {"mistyped option", {"digest", "--pading", p("o"), img}, "unknown option --pading; did you mean --padded?"},
        {"mistyped option with a value", {"verify", "--kye=x", img, sig}, "did you mean --key?"},
        // An abbreviation of several options is no option of its own: the
        // options it begins, not the nearest other name.
        {"abbreviation of several options", {"sign", "--sig", "x", "--key", k.cfg, img, p("o.img"), p("o.sig")},
         "unknown option --sig; did you mean --signer, --signer-arg or --signer-timeout?"},
        {"abbreviation of one option the subcommand takes", {"sign", "--d", "--key", k.cfg, img, p("o.img"), p("o.sig")},
         "unknown option --d; did you mean --deterministic?"},
        {"too many files", {"sign", "--key", k.cfg, img, p("a"), p("b"), p("c")}, "wrong number of files"},
        {"output is the key", {"sign", "--key", k.cfg, img, k.cfg, p("o.sig")}, "is also an input"},
        {"output named twice", {"sign", "--key", k.cfg, img, p("o.img"), p("o.img")}, "two outputs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const kt::ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // rfind with position 0 matches at the start of the text and nowhere else, so this tests
        // the prefix.
        EXPECT_EQ(r.err.rfind("kivoimg: ", 0), 0U) << r.err;
        EXPECT_FALSE(kt::file_exists(p("o.img")) || kt::file_exists(p("o.sig")));
        // Only info --json says anything on standard output: the object, with the refusal.
        EXPECT_EQ(r.out.empty(), !contains(c.name, "--json")) << r.out;
    }
    // The "output is the key" case named the suite's shared configuration as its output. N and D
    // take 512 hex digits each for a 2048-bit key, so an intact file is over 1000 bytes, while one
    // that was emptied or replaced by a signature is not.
    EXPECT_EQ(kt::read_file(k.cfg).size() > 1000U, true);   // the key is untouched
}

// Follows a key from PEM to configuration and back to a signature that openssl checks, then covers
// the file mode, existing files and refused arguments.
TEST_F(Kivoimg, KeyConfigRoundTripAndFileMode)
{
    const Keys &k = keys();
    const std::string cfg = p("kivo.cfg");
    const kt::ToolRun r = run({"key-config", "--key", k.pkcs1, "--option", "02", "--version", "0102", "-o", cfg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.out + r.err, kt::to_hex(k.key.d)));
    struct stat st;
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    // The file holds the private exponent, so nobody but its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // The length comes from the stat call above, so the file must not change between the two. The
    // temporary returned by read_file lives until the end of this statement, long enough for the
    // string to copy its bytes.
    const std::string text(reinterpret_cast<const char *>(kt::read_file(cfg).data()), st.st_size);
    EXPECT_TRUE(contains(text, "IMG_VER = 0x0102\nPROT_OPTION = 0x02\n")) << text;
    EXPECT_TRUE(contains(text, "AUTH_PARAM_N = 0x" + kt::to_hex(k.key.n) + "\n"));
    EXPECT_TRUE(contains(text, "AUTH_PARAM_D = 0x" + kt::to_hex(k.key.d) + "\n"));

    // The signing tool signs with it, and openssl checks with the original key's public half.
    const kt::ToolRun t = kt::run_tool({cfg, p("in.img"), p("out.img"), p("out.sig")}, dir_.dir);
    ASSERT_EQ(t.status, 0) << t.out;
    EXPECT_TRUE(openssl_verifies(dir_, k.spki, padded(img_, img_.size(), 4096), p("out.sig")));

    // Never over an existing file without --force; with it, still mode 0600.
    const Bytes before = kt::read_file(cfg);
    const kt::ToolRun again = run({"key-config", "--key", k.pkcs8, "-o", cfg, "--option", "00"});
    EXPECT_EQ(again.status, 2);
    EXPECT_TRUE(contains(again.err, "already exists")) << again.err;
    // A refusal alone is not enough: the old configuration may be the one copy of a key, so its
    // bytes are compared as well.
    EXPECT_EQ(kt::read_file(cfg), before);
    kt::write_text(p("open.cfg"), "old\n");
    ASSERT_EQ(chmod(p("open.cfg").c_str(), 0644), 0);
    // The file starts out with mode 0644, and writing into it in place would leave the private key
    // readable to others. A single digit is accepted for the option and written as 0x00, and
    // without --version the file gets 0x0100.
    ASSERT_EQ(run({"key-config", "--key", k.pkcs8, "-o", p("open.cfg"), "--force", "--option", "0"}).status, 0);
    ASSERT_EQ(stat(p("open.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_TRUE(contains(std::string(reinterpret_cast<const char *>(kt::read_file(p("open.cfg")).data()), st.st_size),
                         "IMG_VER = 0x0100\nPROT_OPTION = 0x00\n"));

    for (const std::vector<std::string> &bad : {
             // The type is spelled out for the first entry because the list's element type is
             // deduced from it; the plain braces that follow are then converted to the same type.
             // The entries are a public key, two refused options, a version of five digits where
             // 0x0102 has four, and a call without -o.
             std::vector<std::string>{"key-config", "--key", k.spki, "-o", p("x.cfg")},
             {"key-config", "--key", k.pkcs8, "-o", p("x.cfg"), "--option", "03"},
             {"key-config", "--key", k.pkcs8, "-o", p("x.cfg"), "--option", "01"},
             {"key-config", "--key", k.pkcs8, "-o", p("x.cfg"), "--version", "12345"},
             {"key-config", "--key", k.pkcs8}}) {
        EXPECT_EQ(run(bad).status, 2);
        EXPECT_FALSE(kt::file_exists(p("x.cfg")));
    }
}

// Where the intake stops, kivoimg says why in its own words: one line, exit 2,
// and info --json carries the same reason.
TEST_F(Kivoimg, IntakeRefusalsSayWhereTheIntakeStopped)
{
    // The images are built with headers whose numbers cannot be used, either alone or against the
    // size of the file.
    struct Case {
        const char *name;
        Bytes data;
        const char *reason;
    };
    // Loader sizes have 512 bytes added. 0xFFFFFF00 + 0x200 is 0x100000100, which no longer fits
    // in 32 bits. 0xFFFFFDFF + 0x200 is 0xFFFFFFFF, which still fits, but rounding it up to a
    // multiple of 0x1000 gives 0x100000000. The two cases thus stop at different steps. A page
    // size of 0 cannot be used for rounding at all, and the dtbo header claims 0x1000 = 4096 bytes
    // of a 700-byte file.
    const std::vector<Case> cases = {
        {"boot page size 0", kt::boot_image(kt::pattern(700), 0), "page_size, its alignment, is 0"},
        {"loader data size wraps", kt::loader_image(kt::pattern(700), 0xFFFFFF00), "data size 0xffffff00 plus"},
        {"loader padding wraps", kt::loader_image(kt::pattern(700), 0xFFFFFDFF),
         "image size 0xffffffff padded to a multiple of 0x1000"},
        {"dtbo beyond the file", kt::dtbo_image(kt::pattern(700), {0x1000, 0, 0, 0, 0, 0, 0}),
         "the header gives an image of 4096 bytes, the file holds 700"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_file(p("x.img"), c.data);
        const kt::ToolRun r = run({"digest", p("x.img")});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "x.img: image intake refuses it: ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        // With --json the refusal is also an object on standard output, so a caller that parses it
        // learns the reason without reading standard error.
        const kt::ToolRun j = run({"info", "--json", p("x.img")});
        EXPECT_EQ(j.status, 2);
        EXPECT_TRUE(contains(j.out, "\"intake\":\"refused\",\"refusal\":\"")) << j.out;
        EXPECT_TRUE(contains(j.out, c.reason)) << j.out;
    }
}

// Compares the report with sizes worked out by hand, then ties it to digest: hashing the padded
// bytes that the reported sizes describe must give what digest prints.
TEST_F(Kivoimg, InfoShowsWhatTheIntakeSees)
{
    const Bytes boot = kt::boot_image(kt::pattern(700), 512);
    const Bytes dtbo = kt::dtbo_image(kt::pattern(5000), {0x1000, 0, 0, 0, 0, 0, 0});
    const Bytes loader = kt::loader_image(kt::pattern(3000), 1000);
    struct Case {
        const char *name;
        Bytes data;
        const char *kind;
        // img_sz is the number of bytes the intake takes from the file, which can be less than the
        // file holds; padded_sz is that number rounded up to align.
        std::uint32_t img_sz, align, padded_sz;
        const char *field;   // a header field line the intake reported
    };
    // boot: 700 rounded up to 512 is 1024. dtbo: the header says 4096, so the last 904 of 5000
    // bytes are left out, and 4096 is already a multiple of 16. loader: 1000 + 512 = 1512 of 3000
    // bytes, padded to 4096. raw: 608 is the smallest size accepted.
    const std::vector<Case> cases = {
        {"boot", boot, "android-boot", 700, 512, 1024, "page_size: 512"},
        {"dtbo", dtbo, "android-dtbo", 4096, 16, 4096, "total_size: 4096"},
        {"loader", loader, "raw-loader", 1512, 4096, 4096, "loader_data_size: 1000"},
        {"raw", kt::pattern(608), "raw", 608, 4096, 4096, "file_size: 608"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_file(p("x.img"), c.data);
        const kt::ToolRun r = run({"info", p("x.img")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, std::string("kind: ") + c.kind + " (")) << r.out;
        // The space after the number is part of the match, so 700 cannot pass for the start of a
        // longer number.
        EXPECT_TRUE(contains(r.out, "image_size: " + std::to_string(c.img_sz) + " ")) << r.out;
        EXPECT_TRUE(contains(r.out, "alignment: " + std::to_string(c.align) + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "padded_size: " + std::to_string(c.padded_sz) + " ")) << r.out;
        EXPECT_TRUE(contains(r.out, c.field)) << r.out;
        const kt::ToolRun j = run({"info", "--json", p("x.img")});
        ASSERT_EQ(j.status, 0);
        EXPECT_TRUE(contains(j.out, std::string("\"kind\":\"") + c.kind + "\"")) << j.out;
        EXPECT_TRUE(contains(j.out, "\"alignment\":" + std::to_string(c.align))) << j.out;
        // The object is a single line, so output from several runs can be read line by line.
        EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1);
        // The digest of the same intake is the SHA-256 of the padded bytes.
        EXPECT_EQ(run({"digest", p("x.img")}).out, sha256_hex(dir_, padded(c.data, c.img_sz, c.align)) + "\n");
    }
}

// Covers the two things info adds when they are there: the fields of a protected header and, given
// a key, the verdict on the signature.
TEST_F(Kivoimg, InfoReadsAnOption0HeaderAndChecksASignedImage)
{
    const std::string plain = KIVO_SOURCE_DIR "/examples/kivo_img_prot_plain.cfg";
    // The header takes 576 bytes and the 5000-byte image is padded to 8192, so hdr.img has 8768
    // bytes. The sizes expected below follow from that.
    ASSERT_EQ(kt::run_tool({plain, p("in.img"), p("hdr.img"), p("hdr.sig")}, dir_.dir).status, 0);
    const kt::ToolRun r = run({"info", p("hdr.img")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"protected_header:\n", "  hdr_sz: 576 (header size)", "  prot_on: 1 (protection on)",
                             "  sig_on: 0 (not signed)", "  img_ver: 0x0102", "  img_sz: 8192", "  prot_img_sz: 8192",
                             "  img_sig: zero", "  sizes_agree: yes"}) {
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    }
    // A header whose sizes claim more than the file holds.
    Bytes cut = kt::read_file(p("hdr.img"));
    // The cut is at the end, so the header stays whole and still claims 576 + 8192 = 8768 bytes,
    // while 8752 are left.
    cut.resize(cut.size() - 16);
    kt::write_file(p("cut.img"), cut);
    EXPECT_TRUE(contains(run({"info", p("cut.img"), "--json"}).out, "\"sizes_agree\":false"));

    tool_sign();
    const kt::ToolRun s = run({"info", "--key", keys().spki, p("tool.img")});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(contains(s.out, "signature:\n  result: OK")) << s.out;
    const kt::ToolRun o = run({"info", "--key", keys().other.pub_path, p("tool.img")});
    // A failed check sets the status to 1, as in verify, but the report is still printed.
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(contains(o.out, "result: does not verify")) << o.out;
}

TEST_F(Kivoimg, RawVerifyTakesAnyLengthAndHelpAndVersionPrint)
{
    const Keys &k = keys();
    // These lengths are below the 608 bytes the intake asks for, so they pass just because --raw
    // hashes the file as it is. An empty file is included, as it has a SHA-256 digest too.
    for (std::size_t len : {0U, 1U, 607U}) {
        SCOPED_TRACE(len);
        kt::write_file(p("raw.bin"), kt::pattern(len, 3));
        ASSERT_EQ(kt::run_shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                                "-sign " + kt::shell_quote(k.pkcs8) + " -out " + kt::shell_quote(p("raw.sig")) + " " +
                                kt::shell_quote(p("raw.bin"))),
                  0);
        const kt::ToolRun r = run({"verify", "--raw", "--key", k.spki, p("raw.bin"), p("raw.sig")});
        // openssl draws its salt without regard to the first byte, so now and then it makes a
        // signature that kivoimg has to refuse. The branch expects the refusal then, and keeps the
        // test from failing by chance.
        if (kt::read_file(p("raw.sig"))[0] == 0x30) {
            EXPECT_EQ(r.status, 1);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            // The whole of standard output is compared, so an extra line would fail: first the
            // key's fingerprint, then the file name as given with the verdict.
            EXPECT_EQ(r.out, "key: sha256:" + kt::openssl_fingerprint(k.spki) + "\n" + p("raw.bin") + ": signature OK\n");
        }
    }
    const kt::ToolRun h = run({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(contains(h.out, "Usage: kivoimg SUBCOMMAND"));
    for (const char *sub : {"keygen", "pubkey", "verify", "info", "key-config", "digest", "attach", "sign"}) {
        const kt::ToolRun s = run({sub, "--help"});
        EXPECT_EQ(s.status, 0) << sub;
        // The usage line must start the output and name the subcommand asked for, not the general
        // usage.
        EXPECT_EQ(s.out.rfind(std::string("Usage: kivoimg ") + sub, 0), 0U) << s.out;
    }
    const kt::ToolRun v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("kivoimg ", 0), 0U);
    // No arguments at all is a usage error, unlike a request for --help, which succeeds.
    EXPECT_EQ(run({}).status, 2);
}

}  // namespace
