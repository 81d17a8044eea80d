// Release signing with kivoimg: the expected key, the demo key refused,
// reproducible signatures checked by openssl and by an independent salt
// computation, and the signing log's chain against edits.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using kt::Bytes;

const std::string EXAMPLES = KIVO_SOURCE_DIR "/examples";
// Well formed, with the prefix and 64 hexadecimal digits, so it passes the format check and fails
// as a mismatch with the key's real fingerprint.
const std::string ZERO_FP = "sha256:" + std::string(64, '0');

kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

// Splits at newlines and drops them. A last line without its newline still counts, so a caller
// cannot tell from the result whether the text ended properly.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// Puts a newline after every line, the last included, so it restores what lines_of took apart as
// long as the text ended in one. The log tests rely on this to change one thing at a time.
std::string join_lines(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines) {
        s += l + "\n";
    }
    return s;
}

// A directory with the shared key (PEM, public, configuration), the demo
// key, an image and its padded form.
class Release : public ::testing::Test {
protected:
    // Each test gets its own fixture and so its own directory. The key comes from outside it, and
    // key.cfg is the same key in configuration form, which lets tests compare the two forms.
    void SetUp() override
    {
        key_ = kt::shared_key();
        fp_ = kt::openssl_fingerprint(key_.pub_path);
        image_ = kt::pattern(9000, 5, 13);
        kt::write_file(p("in.img"), image_);
        kt::write_file(p("in2.img"), kt::pattern(3000, 9, 7));
        // What gets signed is the image filled with zeros to a multiple of 4096: 9000 bytes become
        // 12288, three blocks. The openssl and salt checks need these bytes, not in.img.
        Bytes padded = image_;
        padded.resize(12288, 0);
        kt::write_file(p("padded.img"), padded);
        ASSERT_EQ(run({"key-config", "--key", key_.pem_path, "-o", "key.cfg"}).status, 0);
        ASSERT_EQ(kt::run_shell("cp " + kt::shell_quote(EXAMPLES + "/demo_key.pem") + " " +
                                kt::shell_quote(EXAMPLES + "/demo_key.pub.pem") + " " +
                                kt::shell_quote(EXAMPLES + "/kivo_img_prot.cfg") + " " + kt::shell_quote(dir_.dir)),
                  0);
    }
    std::string p(const std::string &name) const { return dir_.path(name); }
    // Runs in the test's directory, so bare names in the arguments mean files there. The test's
    // own reads and writes go through p() instead, as the test process does not change its
    // directory.
    kt::ToolRun run(const std::vector<std::string> &args) const { return kivoimg(args, dir_.dir); }
    // openssl's RSASSA-PSS check of sig over the padded image.
    bool openssl_verifies(const std::string &pub, const std::string &sig) const
    {
        // The salt length is fixed at 32, so a signature with a salt of another length fails too.
        // Any non-zero exit counts as not verified, including a missing file, and the output is
        // discarded.
        return kt::run_shell("cd " + kt::shell_quote(dir_.dir) +
                             " && openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                             "-sigopt rsa_mgf1_md:sha256 -verify " +
                             kt::shell_quote(pub) + " -signature " + kt::shell_quote(sig) +
                             " padded.img >/dev/null 2>&1") == 0;
    }
    // The extra text goes in raw right after the key's value, so it must be empty or begin with a
    // comma, as in ', "expect_fingerprint": "..."'. Nothing is escaped; a key path with a quote in
    // it would break the JSON.
    void write_manifest(const std::string &name, const std::string &key, const std::string &extra) const
    {
        kt::write_text(p(name), "{\"key\": \"" + key + "\"" + extra +
                                    ", \"images\": [{\"image\": \"in.img\", \"out\": \"m1.img\", \"sig\": \"m1.sig\"},"
                                    " {\"image\": \"in2.img\", \"out\": \"m2.img\", \"sig\": \"m2.sig\"}]}");
    }
    void remove_outputs() const
    {
        // The result of remove is ignored because a run leaves just some of these names behind.
        // The ref files are not listed, so the signature that attach and verify need survives.
        for (const char *f : {"o.img", "o.sig", "a.img", "a.sig", "m1.img", "m1.sig", "m2.img", "m2.sig"}) {
            std::remove(p(f).c_str());
        }
    }
    bool any_output() const
    {
        // The second manifest image's outputs, m2.img and m2.sig, are not looked for here; a test
        // that depends on their absence asks for them itself.
        for (const char *f : {"o.img", "o.sig", "m1.img", "m1.sig", "a.img", "a.sig"}) {
            if (kt::file_exists(p(f))) {
                return true;
            }
        }
        return false;
    }
    kt::TempDir dir_;
    kt::RsaKey key_;
    // The bare hexadecimal digits, without "sha256:"; tests add the prefix where the tool's option
    // or message has it.
    std::string fp_;
    Bytes image_;
};

// Runs each command with a right and a wrong expectation. A mismatch must exit with 2, name both
// the actual and the expected fingerprint, and leave no output file behind.
TEST_F(Release, ExpectedFingerprintMetRunsAndMissedStopsBeforeAnything)
{
    // A signature for attach and verify, made once.
    ASSERT_EQ(run({"sign", "--key", key_.pem_path, "in.img", "ref.img", "ref.sig"}).status, 0);
    write_manifest("met.json", key_.pem_path, ", \"expect_fingerprint\": \"sha256:" + fp_ + "\"");
    write_manifest("missed.json", key_.pem_path, ", \"expect_fingerprint\": \"" + ZERO_FP + "\"");
    struct Case {
        const char *name;
        std::vector<std::string> args;   // the expectation goes at the end
    };
    const std::vector<Case> cases = {
        {"sign", {"sign", "--key", key_.pem_path, "in.img", "o.img", "o.sig"}},
        {"sign with a configuration", {"sign", "--key", "key.cfg", "in.img", "o.img", "o.sig"}},
        {"attach", {"attach", "--key", key_.pub_path, "in.img", "ref.sig", "a.img", "a.sig"}},
        {"verify", {"verify", "--key", key_.pub_path, "in.img", "ref.sig"}},
        {"manifest", {"sign", "--manifest", "met.json"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Just the digits are raised to upper case; the "sha256:" prefix is added afterwards and
        // stays lower case in all the spellings tried.
        std::string upper = fp_;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        // As the key: line prints it, as --json documents give it, in either case.
        for (const std::string &given : {"sha256:" + fp_, fp_, "sha256:" + upper}) {
            std::vector<std::string> args = c.args;
            // The manifest carries its expectation inside met.json, so no option is added and its
            // three rounds are alike. The name is compared as a std::string because comparing two
            // char pointers would compare addresses.
            if (c.name != std::string("manifest")) {
                args.insert(args.end(), {"--expect-fingerprint", given});
            }
            const kt::ToolRun r = run(args);
            EXPECT_EQ(r.status, 0) << given << ": " << r.err;
        }
        // The successful runs above left their outputs in place. Without this, any_output() would
        // find those and blame the refused run.
        remove_outputs();
        std::vector<std::string> args = c.args;
        if (c.name == std::string("manifest")) {
            args = {"sign", "--manifest", "missed.json"};
        } else {
            args.insert(args.end(), {"--expect-fingerprint", ZERO_FP});
        }
        const kt::ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(kt::contains(r.err, "sha256:" + fp_) && kt::contains(r.err, ZERO_FP)) << r.err;
        EXPECT_FALSE(kt::contains(r.out, "OK")) << r.out;
        EXPECT_FALSE(any_output());
    }
    // A malformed expectation is said before any key is read (none is here).
    write_manifest("bad.json", "no-such.pem", ", \"expect_fingerprint\": \"ab\"");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"verify", "--key", key_.pub_path, "in.img", "ref.sig", "--expect-fingerprint", "ab"},
          std::vector<std::string>{"sign", "--key", "no-such.pem", "--expect-fingerprint", "ab", "in.img", "o.img",
                                   "o.sig"},
          std::vector<std::string>{"sign", "--manifest", "bad.json"}}) {
        // Had the key been opened first, the message would have named no-such.pem; its absence
        // from the error is what shows the order of the checks.
        const kt::ToolRun bad = run(args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_TRUE(kt::contains(bad.err, "64 hexadecimal digits") && !kt::contains(bad.err, "no-such")) << bad.err;
        EXPECT_FALSE(any_output());
    }
}

// Commands that produce a signed image must refuse the demo key with 2 unless --allow-demo-key is
// given, whichever way the key arrives: PEM, configuration, public half or manifest. Commands that
// just read go on, with a warning.
TEST_F(Release, DemoKeyRefusedForSigningInEveryFormAndWarnedForChecking)
{
    ASSERT_EQ(run({"sign", "--key", key_.pem_path, "in.img", "ref.img", "ref.sig"}).status, 0);
    write_manifest("demo.json", "demo_key.pem", "");
    const std::vector<std::vector<std::string>> signing = {
        {"sign", "--key", "demo_key.pem", "in.img", "o.img", "o.sig"},
        {"sign", "--key", "kivo_img_prot.cfg", "in.img", "o.img", "o.sig"},
        {"attach", "--key", "demo_key.pub.pem", "in.img", "ref.sig", "a.img", "a.sig"},
        {"sign", "--manifest", "demo.json"},
    };
    for (const std::vector<std::string> &args : signing) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        remove_outputs();
        const kt::ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        // The refusal has to be enough to act on: what is wrong, why, how to make a proper key,
        // and which option overrides it.
        EXPECT_TRUE(kt::contains(r.err, "demo key") && kt::contains(r.err, "public") &&
                    kt::contains(r.err, "kivoimg keygen") && kt::contains(r.err, "--allow-demo-key"))
            << r.err;
        EXPECT_FALSE(any_output());
        std::vector<std::string> allowed = args;
        allowed.push_back("--allow-demo-key");
        // attach then checks a signature of another key: 1, as without the guard.
        EXPECT_EQ(run(allowed).status, args[0] == "attach" ? 1 : 0) << run(allowed).err;
    }
    // The loop cleared o.img and o.sig at the start of its later rounds, and those rounds write
    // other names, so the files to be checked are made again here.
    ASSERT_EQ(run({"sign", "--key", "demo_key.pem", "--allow-demo-key", "in.img", "o.img", "o.sig"}).status, 0);
    const std::vector<std::vector<std::string>> checking = {
        {"verify", "--key", "demo_key.pub.pem", "in.img", "o.sig"},
        {"info", "o.img", "--key", "kivo_img_prot.cfg"},
        {"pubkey", "--key", "demo_key.pem"},
    };
    for (const std::vector<std::string> &args : checking) {
        SCOPED_TRACE(args[0]);
        const kt::ToolRun r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(kt::contains(r.err, "kivoimg: warning: ") && kt::contains(r.err, "demo key")) << r.err;
    }
    // key-config and keygen are for making keys: no word.
    const kt::ToolRun kc = run({"key-config", "--key", "demo_key.pem", "-o", "demo2.cfg"});
    EXPECT_EQ(kc.status, 0);
    EXPECT_EQ(kc.err, "");
}

// The salt inside a signature, as openssl recovers the encoded message and
// python undoes the mask (RFC 8017, 9.1.2), against the rule computed apart:
// SHA-256(domain || fingerprint || digest || counter 0).
std::string salt_check(const kt::TempDir &dir, const std::string &pub, const std::string &sig, const std::string &fp)
{
    // For a 2048-bit key the encoded message has 256 bytes: 223 of masked data, 32 of hash, 1
    // trailer, hence em[223:255]. Seven SHA-256 blocks give 224 mask bytes, cut to 223. The salt
    // is the last 32 bytes of the unmasked data. The top bit that PSS clears lies in the first
    // byte, so it cannot disturb the salt.
    const std::string script =
        "import hashlib,sys\n"
        "em=open(sys.argv[1],'rb').read().rjust(256,b'\\0')\n"
        "h=em[223:255]\n"
        "mask=b''.join(hashlib.sha256(h+i.to_bytes(4,'big')).digest() for i in range(7))[:223]\n"
        "db=bytes(a^b for a,b in zip(em[:223],mask))\n"
        "digest=hashlib.sha256(open(sys.argv[2],'rb').read()).digest()\n"
        "want=hashlib.sha256(b'kivoimg deterministic RSASSA-PSS salt, version 1'+bytes.fromhex(sys.argv[3])"
        "+digest+b'\\0').digest()\n"
        "print('deterministic' if db[-32:]==want else 'other')\n";
    kt::write_text(dir.path("salt.py"), script);
    std::string out;
    // With padding mode none, openssl returns the raw result of the public key operation. The &&
    // chain means that if this fails, python never runs and neither "deterministic" nor "other" is
    // printed, so a caller's comparison with either fails.
    kt::run_shell("cd " + kt::shell_quote(dir.dir) + " && openssl pkeyutl -verifyrecover -pubin -inkey " +
                      kt::shell_quote(pub) + " -pkeyopt rsa_padding_mode:none -in " + kt::shell_quote(sig) +
                      " -out em.bin 2>/dev/null && python3 salt.py em.bin padded.img " + fp,
                  &out);
    return out;
}

// Signs the same image four times, from two directories and with two forms of one key, and expects
// identical bytes. A path, file name or key format that leaked into the salt would show as a
// difference.
TEST_F(Release, DeterministicGivesTheSameBytesFromAnyTreeAndKeyForm)
{
    // Two build trees, each with its own copy of the inputs.
    for (const char *tree : {"t1", "t2"}) {
        ASSERT_EQ(kt::run_shell("mkdir " + kt::shell_quote(p(tree)) + " && cp " + kt::shell_quote(p("in.img")) + " " +
                                kt::shell_quote(p("key.cfg")) + " " + kt::shell_quote(p(tree))),
                  0);
        const std::string t = tree;
        ASSERT_EQ(run({"sign", "--key", key_.pem_path, "--deterministic", t + "/in.img", t + "/pem.img",
                       t + "/pem.sig"})
                      .status,
                  0);
        ASSERT_EQ(run({"sign", "--key", t + "/key.cfg", "--deterministic", t + "/in.img", t + "/cfg.img",
                       t + "/cfg.sig"})
                      .status,
                  0);
    }
    // One signature serves as the reference for the other three, and later for the manifest's
    // first image, which is the same in.img.
    const Bytes sig = kt::read_file(p("t1/pem.sig"));
    for (const char *f : {"t2/pem.sig", "t1/cfg.sig", "t2/cfg.sig"}) {
        EXPECT_EQ(kt::read_file(p(f)), sig) << f;
    }
    for (const char *f : {"t2/pem.img", "t1/cfg.img", "t2/cfg.img"}) {
        EXPECT_EQ(kt::read_file(p(f)), kt::read_file(p("t1/pem.img"))) << f;
    }
    // Equal bytes alone would not prove a valid signature, so openssl checks it first; the salt is
    // then compared with the rule worked out separately in python.
    EXPECT_TRUE(openssl_verifies(key_.pub_path, p("t1/pem.sig")));
    EXPECT_EQ(salt_check(dir_, key_.pub_path, p("t1/pem.sig"), fp_), "deterministic\n");

    // A manifest signs each image as a single run does.
    write_manifest("m.json", key_.pem_path, "");
    ASSERT_EQ(run({"sign", "--manifest", "m.json", "--deterministic"}).status, 0);
    EXPECT_EQ(kt::read_file(p("m1.sig")), sig);

    // Without it, a fresh salt every run; verify --json tells the two apart.
    ASSERT_EQ(run({"sign", "--key", key_.pem_path, "in.img", "r1.img", "r1.sig"}).status, 0);
    ASSERT_EQ(run({"sign", "--key", key_.pem_path, "in.img", "r2.img", "r2.sig"}).status, 0);
    // Key and image are the same in both runs, so the salt is what makes the signatures differ.
    EXPECT_NE(kt::read_file(p("r1.sig")), kt::read_file(p("r2.sig")));
    EXPECT_EQ(salt_check(dir_, key_.pub_path, p("r1.sig"), fp_), "other\n");
    // No signature file is passed: verify takes the signature from the signed image. Exit status 0
    // already means valid, so a "False" from the combined expression must come from the
    // deterministic member.
    for (const auto &c : {std::make_pair("t1/pem.img", "True"), std::make_pair("r1.img", "False")}) {
        const kt::ToolRun v = run({"verify", "--key", key_.pub_path, c.first, "--json"});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(kt::py_json(dir_, v.out, "d['valid'] and d['deterministic']"), c.second) << v.out;
    }
    // An invalid signature carries no such member.
    const kt::ToolRun bad = run({"verify", "--key", key_.pub_path, "in2.img", "r1.sig", "--json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(kt::py_json(dir_, bad.out, "'deterministic' in d"), "False") << bad.out;
}

TEST_F(Release, DeterministicRefusedWhereKivoimgDoesNotMakeTheSignature)
{
    ASSERT_EQ(run({"sign", "--key", key_.pem_path, "in.img", "ref.img", "ref.sig"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    // In the first two cases the signature comes from outside, so kivoimg has no say in its salt.
    // The last two cover --allow-raw-rsa: it needs --deterministic beside it, and even then is
    // refused for a key read from a file.
    const std::vector<Case> cases = {
        {{"attach", "--deterministic", "--key", key_.pub_path, "in.img", "ref.sig", "a.img", "a.sig"},
         "made elsewhere"},
        {{"sign", "--deterministic", "--signer", "true", "--key", key_.pub_path, "in.img", "o.img", "o.sig"},
         "made elsewhere"},
        {{"sign", "--allow-raw-rsa", "--key", key_.pem_path, "in.img", "o.img", "o.sig"}, "goes with --deterministic"},
        {{"sign", "--allow-raw-rsa", "--deterministic", "--key", key_.pem_path, "in.img", "o.img", "o.sig"},
         "for a key in a token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const kt::ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        // All four refusals exit with 2, so the wording is what shows that the intended rule
        // stopped the run and not some other usage error.
        EXPECT_TRUE(kt::contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(any_output());
    }
}

// Runs of every kind into one log.
class SigningLog : public Release {
protected:
    void SetUp() override
    {
        // The base set-up comes first: it fills key_, which the manifest below needs.
        Release::SetUp();
        write_manifest("m.json", key_.pem_path, "");
        // Stands in for an outside signer. The key's path arrives as $1 through --signer-arg,
        // while the digest and the place for the signature come in environment variables. pkeyutl
        // signs the ready digest, so the script never sees the image. It must be executable, hence
        // the chmod.
        kt::write_text(p("helper.sh"), "#!/bin/sh\nopenssl pkeyutl -sign -inkey \"$1\" -pkeyopt rsa_padding_mode:pss "
                                       "-pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256 -in \"$KIVO_DIGEST_FILE\" "
                                       "-out \"$KIVO_SIGNATURE_FILE\"\n");
        ASSERT_EQ(chmod(p("helper.sh").c_str(), 0755), 0);
    }
    // The mixed runs; the head each printed.
    std::vector<std::string> mixed_runs()
    {
        const std::vector<std::vector<std::string>> runs = {
            {"sign", "--key", key_.pem_path, "--log", "s.log", "in.img", "o.img", "o.sig"},
            {"sign", "--key", "key.cfg", "--deterministic", "--log", "s.log", "in.img", "d.img", "d.sig"},
            {"attach", "--key", key_.pub_path, "--log", "s.log", "in.img", "o.sig", "a.img", "a.sig"},
            {"sign", "--manifest", "m.json", "--log", "s.log", "--json"},
            {"sign", "--signer", "./helper.sh", "--signer-arg", key_.pem_path, "--key", key_.pub_path, "--log",
             "s.log", "in.img", "x.img", "x.sig"},
        };
        std::vector<std::string> heads;
        for (const std::vector<std::string> &args : runs) {
            const kt::ToolRun r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            // Plain output has the head after "log: ", five characters, as 64 hexadecimal digits.
            // The manifest run prints JSON instead, so its head is taken from the log_head member.
            const std::size_t at = r.out.find("log: ");
            heads.push_back(at != std::string::npos ? r.out.substr(at + 5, 64)
                                                    : kt::py_json(dir_, r.out, "d['log_head']"));
        }
        return heads;
    }
};

TEST_F(SigningLog, MixedRunsChainAndCheck)
{
    const std::vector<std::string> heads = mixed_runs();
    struct stat st;
    ASSERT_EQ(stat(p("s.log").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    const std::vector<std::string> lines = lines_of(kt::read_text(p("s.log")));
    ASSERT_EQ(lines.size(), 6U);   // the manifest wrote two
    const kt::ToolRun c = run({"log-check", "s.log"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(kt::contains(c.out, "6 lines, chain intact; head " + heads.back())) << c.out;
    EXPECT_EQ(run({"log-check", "s.log", "--head", heads.back()}).status, 0);

    // Each line: the chain from the fixed start, the run's head, the output digests, no option value.
    const std::string first = lines[0];
    EXPECT_TRUE(kt::contains(first, "\"prev\":\"" + std::string(64, '0') + "\"")) << first;
    // Each pair is a zero-based line index and a python expression over that line's JSON. Three
    // points to keep: options are recorded by name without values, image_size is the 9000 before
    // padding, and "prev" is the SHA-256 of the preceding line without its newline, so index 4 is
    // checked against split item 3.
    const std::vector<std::pair<std::size_t, std::string>> checks = {
        {0U, "d['event'] == 'signed' and d['command'] == 'sign' and d['options'] == ['--key', '--log'] and "
             "d['signer']['kind'] == 'file' and d['fingerprint'] == '" + fp_ + "' and d['deterministic'] is False "
             "and d['image_size'] == 9000 and [o['file'] for o in d['outputs']] == ['o.img', 'o.sig'] and "
             "d['outputs'][1]['sha256'] == __import__('hashlib').sha256(open('o.sig','rb').read()).hexdigest()"},
        {1U, "d['deterministic'] is True and d['signer']['name'] == 'key.cfg' and "
             "d['outputs'][0]['sha256'] == __import__('hashlib').sha256(open('d.img','rb').read()).hexdigest()"},
        {2U, "d['command'] == 'attach' and d['signer'] == {'kind': 'attached', 'name': 'o.sig'}"},
        {4U, "d['image'] == 'in2.img' and d['prev'] == __import__('hashlib').sha256(open('s.log','rb')"
             ".read().split(b'\\n')[3]).hexdigest()"},
        {5U, "d['signer'] == {'kind': 'program', 'name': './helper.sh'} and '--signer-arg' in d['options'] and "
             "not any('" + key_.pem_path + "' in str(v) for v in d.values())"},
    };
    for (const auto &chk : checks) {
        EXPECT_EQ(kt::py_json(dir_, lines[chk.first], chk.second), "True") << lines[chk.first];
    }
    // The head a run prints is the digest of the last line it wrote, which is the very value the
    // next line carries as "prev".
    EXPECT_EQ(heads[0], kt::py_json(dir_, lines[1], "d['prev']"));

    // The signed files are found in it by the key; another file is not.
    const kt::ToolRun found = run({"log-check", "s.log", "--key", key_.pub_path, "d.img", "m2.sig"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_TRUE(kt::contains(found.out, "d.img: in the log, line 2") && kt::contains(found.out, "m2.sig: in the log, line 5"))
        << found.out;
    const kt::ToolRun absent = run({"log-check", "s.log", "--key", key_.pub_path, "in.img"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_TRUE(kt::contains(absent.err, "in.img: not in the log")) << absent.err;
    // The log does list d.img, but under the shared key's fingerprint; asking with another key
    // must not match.
    const kt::ToolRun other = run({"log-check", "s.log", "--key", "demo_key.pub.pem", "d.img"});
    EXPECT_EQ(other.status, 1) << other.err;
}

TEST_F(SigningLog, RunsAtTheSameTimeChainInTurn)
{
    // Eight runs started together; the lock puts their lines one after another.
    std::string cmd = "cd " + kt::shell_quote(dir_.dir) + " || exit 1; ";
    for (int i = 0; i < 8; i++) {
        // Every run has its own output names, so the log is the one file they all write to.
        cmd += kt::shell_quote(KIVOIMG_PATH) + " sign --key " + kt::shell_quote(key_.pem_path) +
               " --log s.log in.img p" + std::to_string(i) + ".img p" + std::to_string(i) + ".sig >/dev/null & ";
    }
    // A plain wait returns 0 whatever the background runs returned, so this covers little more
    // than the cd. A run that failed shows up below as a count under 8.
    ASSERT_EQ(kt::run_shell(cmd + "wait"), 0);
    const kt::ToolRun c = run({"log-check", "s.log"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(kt::contains(c.out, "8 lines, chain intact")) << c.out;
}

TEST_F(SigningLog, EditsDeletionsAndReorderingAreCaughtAndTruncationAgainstTheHead)
{
    const std::vector<std::string> heads = mixed_runs();
    const std::vector<std::string> lines = lines_of(kt::read_text(p("s.log")));
    ASSERT_EQ(lines.size(), 6U);
    std::vector<std::string> edited = lines;
    const std::size_t at = edited[2].find("\"image_size\":9000");
    ASSERT_NE(at, std::string::npos);
    edited[2].replace(at, 17, "\"image_size\":9001");
    std::vector<std::string> deleted = lines;
    deleted.erase(deleted.begin() + 1);
    std::vector<std::string> swapped = lines;
    std::swap(swapped[1], swapped[2]);
    std::vector<std::string> garbled = lines;
    garbled[3] = "{\"schema\": 1";
    // The last member is how the message must go on after "t.log: ", so each case checks the
    // reported position as well as the failure. The partial last line loses just its newline:
    // complete JSON without one still counts as broken.
    const struct {
        const char *name;
        std::string text;
        const char *line;
    } cases[] = {
        // Line 3 reads well; line 4 no longer chains to it, and says so.
        {"a line edited", join_lines(edited), "line 4: its \"prev\" is not the SHA-256 of line 3"},
        {"a line deleted", join_lines(deleted), "line 2:"},
        {"two lines swapped", join_lines(swapped), "line 2:"},
        {"the first line deleted", join_lines(std::vector<std::string>(lines.begin() + 1, lines.end())),
         "line 1: its \"prev\" is not the chain's start"},
        {"a line that is no JSON", join_lines(garbled), "line 4: not JSON"},
        {"a partial last line", join_lines(lines).substr(0, join_lines(lines).size() - 1U), "line 6:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_text(p("t.log"), c.text);
        const kt::ToolRun r = run({"log-check", "t.log"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(kt::contains(r.err, std::string("t.log: ") + c.line)) << r.err;
        // The JSON form must report the same verdict; broken_line counts from 1, so above 0 means
        // that a line was named.
        const kt::ToolRun j = run({"log-check", "t.log", "--json"});
        EXPECT_EQ(kt::py_json(dir_, j.out, "d['intact'] is False and d['broken_line'] > 0"), "True") << j.out;
    }
    // The last line removed: a sound chain, shorter; only the kept head shows it.
    std::vector<std::string> cut = lines;
    cut.pop_back();
    kt::write_text(p("t.log"), join_lines(cut));
    EXPECT_EQ(run({"log-check", "t.log"}).status, 0);
    const kt::ToolRun h = run({"log-check", "t.log", "--head", heads.back()});
    EXPECT_EQ(h.status, 1);
    EXPECT_TRUE(kt::contains(h.err, "not at the given " + heads.back())) << h.err;
    EXPECT_EQ(run({"log-check", "t.log", "--head", "sha256:" + heads[3]}).status, 0);
    // The last line edited: no line after it carries its digest; the kept head shows it.
    std::vector<std::string> last = lines;
    // The searched text is 8 characters long, so the offset lands on the year's four digits and
    // the line stays valid JSON.
    last.back().replace(last.back().find("\"time\":\"") + 8U, 4U, "1999");
    kt::write_text(p("t.log"), join_lines(last));
    EXPECT_EQ(run({"log-check", "t.log"}).status, 0);
    const kt::ToolRun e = run({"log-check", "t.log", "--head", heads.back()});
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(kt::contains(e.err, "its last line was changed")) << e.err;
}

// The log is a condition for signing: if it cannot be written, or is itself one of the run's
// files, the run exits with 2 and places nothing.
TEST_F(SigningLog, AnUnwritableLogStopsTheRunAndAFailedPlacingIsRecorded)
{
    // No log, nothing signed into place.
    ASSERT_EQ(mkdir(p("dir.log").c_str(), 0755), 0);
    for (const std::string log : {"dir.log", "missing/s.log"}) {
        SCOPED_TRACE(log);
        const kt::ToolRun r = run({"sign", "--key", key_.pem_path, "--log", log, "in.img", "o.img", "o.sig"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(kt::contains(r.err, "signing log")) << r.err;
        EXPECT_FALSE(any_output());
    }
    // A log that is also an output would be renamed over.
    const kt::ToolRun same = run({"sign", "--key", key_.pem_path, "--log", "./o.sig", "in.img", "o.img", "o.sig"});
    EXPECT_EQ(same.status, 2);
    EXPECT_TRUE(kt::contains(same.err, "is both the signing log and an output")) << same.err;
    // Also when the log's name is a link to an output not made yet.
    ASSERT_EQ(symlink("o.sig", p("link.log").c_str()), 0);
    const kt::ToolRun linked = run({"sign", "--key", key_.pem_path, "--log", "link.log", "in.img", "o.img", "o.sig"});
    EXPECT_EQ(linked.status, 2);
    EXPECT_TRUE(kt::contains(linked.err, "is both the signing log and an output")) << linked.err;
    EXPECT_FALSE(any_output());
    write_manifest("m.json", key_.pem_path, "");
    // m2.sig is the output of the second image, which shows that the whole manifest is compared
    // with the log and not just its first entry.
    EXPECT_EQ(run({"sign", "--manifest", "m.json", "--log", "m2.sig"}).status, 2);
    EXPECT_FALSE(any_output() || kt::file_exists(p("m2.sig")));
    // Nor an input, which a line would be appended to.
    const Bytes image = kt::read_file(p("in2.img"));
    // The inputs that could be hit: the image, the key file, an image named inside the manifest
    // and spelled differently, and the manifest itself. In all four the log is args[4], which the
    // trace prints.
    const std::vector<std::vector<std::string>> inputs = {
        {"sign", "--key", key_.pem_path, "--log", "in2.img", "in2.img", "o.img", "o.sig"},
        {"sign", "--key", key_.pem_path, "--log", key_.pem_path, "in.img", "o.img", "o.sig"},
        {"sign", "--manifest", "m.json", "--log", "./in2.img"},
        {"sign", "--manifest", "m.json", "--log", "m.json"},
    };
    for (const std::vector<std::string> &args : inputs) {
        SCOPED_TRACE(args[4]);
        const kt::ToolRun in = run(args);
        EXPECT_EQ(in.status, 2);
        EXPECT_TRUE(kt::contains(in.err, "is both the signing log and an input")) << in.err;
        EXPECT_FALSE(any_output() || kt::file_exists(p("m2.sig")));
    }
    EXPECT_EQ(kt::read_file(p("in2.img")), image);
    // A log that ends in half a line is not appended to.
    kt::write_text(p("half.log"), "{\"schema\":1");
    EXPECT_EQ(run({"sign", "--key", key_.pem_path, "--log", "half.log", "in.img", "o.img", "o.sig"}).status, 2);
    // The half line must stay as it was. An entry appended to it would run on from the fragment
    // and spoil both.
    EXPECT_EQ(kt::read_text(p("half.log")), "{\"schema\":1");
    EXPECT_FALSE(any_output());

    // KIVO_SIGN_LOG stands for --log; outputs that cannot be placed (the
    // first rename fails) get a second line.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // AddressSanitizer by default stops a program when another library is loaded ahead of its
    // runtime, as LD_PRELOAD does here. The option is appended after a colon so that settings
    // already in the environment are kept.
    const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    // Going through env sets the variables for this one child and leaves the test process alone.
    // The preloaded library takes effect in kivoimg, since env is already running when it sets
    // LD_PRELOAD.
    const kt::ToolRun r = kt::run_program(
        "/usr/bin/env", {"KIVO_SIGN_LOG=" + p("env.log"), std::string("LD_PRELOAD=") + KIVO_FAULT_LIB,
                         "ASAN_OPTIONS=" + asan_options, "KIVO_FAIL_RENAME_NTH=1", KIVOIMG_PATH, "sign", "--key",
                         key_.pem_path, "in.img", "o.img", "o.sig"},
        dir_.dir);
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> lines = lines_of(kt::read_text(p("env.log")));
    // The "signed" line is written before the outputs are renamed into place, so a failed rename
    // cannot take it back and a "not placed" line follows it. The log named by the variable does
    // not appear as --log among the options.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(kt::py_json(dir_, lines[0], "d['event'] == 'signed' and '--log' not in d['options']"), "True");
    EXPECT_EQ(kt::py_json(dir_, lines[1], "d['event']"), "not placed");
    // The second line must chain to the first like any other, so a failed run still leaves a log
    // that checks.
    EXPECT_EQ(run({"log-check", "env.log"}).status, 0);
}

}  // namespace
