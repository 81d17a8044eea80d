// kivoimg in build pipelines, run as a user runs it: one JSON document from
// every subcommand (read back with python's json), signatures made by an
// outside program (openssl as that program and as the oracle), and many
// images signed in one run from a manifest.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "test_util.h"

namespace {

using kt::Bytes;
using kt::contains;

kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

// The signing helper of the README: openssl signs the digest file with the
// key given as its first argument.
const char *const OPENSSL_SIGNS =
    "openssl pkeyutl -sign -inkey \"$1\" -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 "
    "-pkeyopt digest:sha256 -in \"$KIVO_DIGEST_FILE\" -out \"$KIVO_SIGNATURE_FILE\"\n";

// Shell lines that wait until file exists, for at most 30 s (a bound, not a
// timing: the file comes as soon as the other side is there).
std::string wait_for(const std::string &file)
{
    // The name goes into the shell text unquoted, so it has to be a plain word such as ready or
    // go. When the 600 rounds of 0.05 s run out the loop just ends, and the lines after it run
    // whether or not the file came.
    return "n=0; while [ ! -e " + file + " ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; ";
}

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        key_ = kt::shared_key();
        other_ = kt::demo_key();
        img_ = kt::pattern(5000);
        kt::write_file(p("in.img"), img_);
        padded_ = img_;
        // 5000 bytes fill one block of 4096 and part of a second, so the zero padding ends at 2 *
        // 4096 = 8192.
        padded_.resize(8192, 0);
    }

    std::string p(const std::string &name) const { return dir_.path(name); }
    kt::ToolRun run(const std::vector<std::string> &args) const { return kivoimg(args, dir_.dir); }

    // A signing program: /bin/sh running body.
    std::string script(const std::string &name, const std::string &body) const
    {
        const std::string path = p(name);
        kt::write_text(path, "#!/bin/sh\n" + body);
        // The execute bit is needed because kivoimg starts the script by its path. Writing the
        // same name again replaces the body, which the table of outside signers relies on.
        chmod(path.c_str(), 0755);
        return path;
    }

    // sign in.img through PROGRAM with the extra arguments; outputs out.img, out.sig.
    kt::ToolRun sign_outside(const std::string &program, const std::vector<std::string> &extra) const
    {
        std::vector<std::string> a = {"sign", "--signer", program, "--key", key_.pub_path};
        a.insert(a.end(), extra.begin(), extra.end());
        a.insert(a.end(), {"in.img", "out.img", "out.sig"});
        return run(a);
    }

    // kivoimg signing in.img through PROGRAM in the background of a shell
    // (setup: shell lines before it, such as a trap), until PROGRAM has
    // written the file ready, and then the shell lines then_do (kivoimg is $k);
    // the shell prints kivoimg's status as "status=N". The shell's status.
    int background_sign(const std::string &setup, const std::string &program, const std::string &arg,
                        const std::string &then_do, std::string *out) const
    {
        return kt::run_shell("cd " + kt::shell_quote(dir_.dir) + " && { " + setup + kt::shell_quote(KIVOIMG_PATH) +
                                 " sign --signer " + kt::shell_quote(program) + " --signer-arg " +
                                 kt::shell_quote(arg) + " --key " + kt::shell_quote(key_.pub_path) +
                                 " in.img out.img out.sig >run.out 2>&1 & k=$!; " + wait_for("ready") + then_do +
                                 " wait $k; echo \"status=$?\"; }",
                             out);
    }

    // OUT is the padded image followed by SIG, and openssl accepts SIG over it.
    void expect_signed(const std::string &out, const std::string &sig, const Bytes &padded) const
    {
        const Bytes o = kt::read_file(p(out));
        const Bytes s = kt::read_file(p(sig));
        ASSERT_EQ(s.size(), 256U);
        ASSERT_EQ(o.size(), padded.size() + 256U);
        EXPECT_EQ(Bytes(o.begin(), o.end() - 256), padded);
        EXPECT_EQ(Bytes(o.end() - 256, o.end()), s);
        // A signature that begins with this byte is not kept: kivoimg asks for another one, as
        // OutsideSignerBeginningWith0x30IsAskedAgain shows.
        EXPECT_NE(s[0], 0x30);
        kt::write_file(p("ossl.in"), padded);
        // Only the public key is used, and the PSS options match those of OPENSSL_SIGNS: a salt of
        // 32 bytes and SHA-256. openssl exits 0 when the signature verifies.
        EXPECT_EQ(kt::run_shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                                "-sigopt rsa_mgf1_md:sha256 -verify " + kt::shell_quote(key_.pub_path) +
                                " -signature " + kt::shell_quote(p(sig)) + " " + kt::shell_quote(p("ossl.in")) +
                                " >/dev/null 2>&1"),
                  0)
            << out;
    }

    kt::TempDir dir_;
    kt::RsaKey key_;
    kt::RsaKey other_;
    Bytes img_;
    Bytes padded_;
};

// ---- --json ----

struct JsonCase {
    std::vector<std::string> args;
    // 0 when the work is done, 1 when verify, info or attach finds that the signature does not
    // hold for the key, 2 when the command could not be carried out.
    int status;
    std::string check;   // a python expression over the document d that must be True
};

TEST_F(Pipeline, EverySubcommandPrintsOneJsonDocumentOnSuccessAndFailure)
{
    ASSERT_EQ(run({"sign", "--key", key_.pem_path, "in.img", "signed.img", "signed.sig"}).status, 0);
    ASSERT_EQ(run({"key-config", "--key", key_.pem_path, "-o", "key.cfg"}).status, 0);
    kt::write_file(p("short.img"), Bytes(100, 1));
    Bytes plain = kt::plain_header(0x01, 0x02, 4096);
    const Bytes body = kt::pattern(4096, 3);
    plain.insert(plain.end(), body.begin(), body.end());
    kt::write_file(p("plain.img"), plain);
    const Bytes signed_img = kt::read_file(p("signed.img"));
    kt::write_file(p("given.sig"), Bytes(signed_img.end() - 256, signed_img.end()));
    kt::write_text(p("two.json"), "{\"key\": \"" + key_.pem_path +
                                      "\", \"images\": [{\"image\": \"in.img\", \"out\": \"m1.img\", \"sig\": "
                                      "\"m1.sig\"}, {\"image\": \"plain.img\", \"out\": \"m2.img\", \"sig\": "
                                      "\"m2.sig\"}]}");
    const std::string digest = kt::to_hex(kt::sha256_of(padded_));
    const std::string error = "d['schema'] == 1 and d['exit'] == 2 and len(d['error']) > 0 and len(d) == 3";
    // The key's fingerprint as openssl gives it: SHA-256 of the DER SubjectPublicKeyInfo.
    std::string fp;
    ASSERT_EQ(kt::run_shell("openssl pkey -pubin -in " + kt::shell_quote(key_.pub_path) +
                                " -outform DER | openssl dgst -sha256 -r",
                            &fp),
              0);
    const std::string key_is = "d['fingerprint'] == '" + fp.substr(0, 64) + "'";

    const JsonCase cases[] = {
        {{"verify", "--key", key_.pub_path, "signed.img"}, 0,
         "d['schema'] == 1 and d['command'] == 'verify' and d['valid'] is True and d['form'] == 'signed' and "
         "d['digest'] == '" + digest + "' and " + key_is},
        {{"verify", "--key", key_.pub_path, "in.img", "signed.sig"}, 0,
         "d['valid'] is True and d['form'] == 'image' and d['signature_file'] == 'signed.sig'"},
        {{"verify", "--key", other_.pub_path, "signed.img"}, 1,
         "d['valid'] is False and 'hash mismatch' not in d['reason'] and len(d['reason']) > 0"},
        {{"verify", "--key", key_.pub_path, "--raw", "in.img", "short.img"}, 1,
         "d['valid'] is False and 'digest' not in d"},
        {{"verify", "--key", key_.pub_path, "missing.img"}, 2, error + " and 'missing.img' in d['error']"},
        {{"info", "in.img"}, 0,
         "d['command'] == 'info' and d['kind'] == 'raw' and d['image_size'] == 5000 and d['alignment'] == 4096 "
         "and d['padded_size'] == 8192 and d['file_size'] == 5000"},
        {{"info", "signed.img", "--key", key_.pub_path}, 0,
         "d['signature'] == {'valid': True} and d['padded_size'] == 12288 and " + key_is},
        {{"info", "signed.img", "--key", other_.pub_path}, 1,
         "d['signature']['valid'] is False and len(d['signature']['reason']) > 0"},
        {{"info", "plain.img"}, 0,
         "d['protected_header']['img_ver'] == 0x0102 and d['protected_header']['sizes_agree'] is True and "
         "d['protected_header']['hdr_sz'] == 576 and d['protected_header']['prot_img_sz'] == 4096"},
        {{"info", "short.img"}, 2,
         "d['schema'] == 1 and d['exit'] == 2 and d['intake'] == 'refused' and '608' in d['refusal'] and "
         "len(d['error']) > 0"},
        {{"key-config", "--key", key_.pem_path, "-o", "new.cfg", "--version", "0102"}, 0,
         "d['command'] == 'key-config' and d['config'] == 'new.cfg' and d['prot_option'] == 2 and "
         "d['img_ver'] == 0x0102 and " + key_is},
        {{"key-config", "--key", key_.pem_path, "-o", "key.cfg"}, 2, error},
        {{"digest", "in.img", "--padded", "padded.img"}, 0,
         "d['digest'] == '" + digest + "' and d['padded'] == 'padded.img' and d['padded_size'] == 8192"},
        {{"digest", "in.img", "--padded", "-"}, 2, error + " and '--padded -' in d['error']"},
        {{"digest", "short.img"}, 2, error},
        {{"attach", "--key", key_.pub_path, "in.img", "given.sig", "att.img", "att.sig"}, 0,
         "d['command'] == 'attach' and d['signature'] == open('given.sig', 'rb').read().hex() and "
         "d['out_size'] == 8448"},
        {{"attach", "--key", other_.pub_path, "--allow-demo-key", "in.img", "given.sig", "att2.img", "att2.sig"}, 1,
         "d['schema'] == 1 and d['exit'] == 1 and len(d['error']) > 0"},
        {{"sign", "--key", key_.pem_path, "in.img", "s.img", "s.sig"}, 0,
         "d['command'] == 'sign' and d['signature'] == open('s.sig', 'rb').read().hex() and d['passes'] >= 1 and "
         "d['digest'] == '" + digest + "' and d['out'] == 's.img' and d['sig'] == 's.sig' and " + key_is},
        {{"sign", "--key", key_.pub_path, "in.img", "s2.img", "s2.sig"}, 2, error},
        // plain.img is an option-0 output: signed only with --force.
        {{"sign", "--manifest", "two.json", "-j", "2"}, 2, error + " and 'option-0 output' in d['error']"},
        {{"sign", "--manifest", "two.json", "-j", "2", "--force"}, 0,
         "d['command'] == 'sign' and d['jobs'] == 2 and [i['out'] for i in d['images']] == ['m1.img', "
         "'m2.img'] and all(i['signature'] == open(i['sig'], 'rb').read().hex() for i in d['images']) and " +
             key_is},
        {{"keygen", "-o", "gen"}, 0,
         "d['command'] == 'keygen' and len(d['fingerprint']) == 64 and d['encrypted'] is False and "
         "d['private_key'] == 'gen.pem' and d['config'] == 'gen.cfg' and d['public_key'] == 'gen.pub.pem'"},
        {{"keygen", "-o", "gen"}, 2, error + " and 'gen.pem' in d['error']"},
        {{"pubkey", "--key", key_.pub_path}, 0,
         "d['command'] == 'pubkey' and d['bits'] == 2048 and d['exponent'] == 65537 and " + key_is},
        {{"pubkey", "--key", "missing.pem"}, 2, error},
        {{"sign", "--manifest", "missing.json"}, 2, error},
        {{"digest", "--frobnicate", "in.img"}, 2, error + " and '--frobnicate' in d['error']"},
        {{"sign", "--signer", "true", "--signer-timeout", "0", "--key", key_.pub_path, "in.img", "t.img", "t.sig"},
         2, error + " and '--signer-timeout 0' in d['error']"},
    };
    for (const JsonCase &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        std::string shown;
        for (const std::string &a : c.args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const kt::ToolRun r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(py_json(dir_, r.out, c.check), "True") << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1U) << "one line: " << r.out;
    }
}

TEST_F(Pipeline, JsonFileNamesThatAreNotUtf8GetReplacementCharacters)
{
    // 0xff and 0xfe can start no UTF-8 sequence and give one replacement each. 0xc3 opens a
    // two-byte sequence, but '(' cannot continue it, so 0xc3 is replaced and '(' stays.
    const std::string name = "img-\xff\xfe-\xc3(.bin";
    kt::write_file(p(name), img_);
    const kt::ToolRun r = run({"digest", "--json", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(py_json(dir_, r.out, "d['image'] == 'img-\\ufffd\\ufffd-\\ufffd(.bin'"), "True") << r.out;
    // A valid name outside ASCII stays as it is.
    const std::string utf8 = "bild-\xc3\xa4.bin";
    kt::write_file(p(utf8), img_);
    const kt::ToolRun r2 = run({"info", "--json", utf8});
    EXPECT_EQ(py_json(dir_, r2.out, "d['file'] == 'bild-\\u00e4.bin'"), "True") << r2.out;
}

// ---- the outside signer ----

struct OutsideCase {
    const char *name;
    // Empty means that no script is written and a program name expected in no PATH directory is
    // used instead.
    std::string body;                // the program
    std::vector<std::string> extra;  // options after --signer PROGRAM
    int status;
    const char *says;                // part of the message on failure
};

TEST_F(Pipeline, OutsideSignerMadeWithOpenssl)
{
    const std::string k = key_.pem_path;
    const std::string o = other_.pem_path;
    // Apart from the missing program and the bad option, the failures are of three kinds: the
    // program ends badly or not at all, it leaves no signature or one of the wrong length, or its
    // 256 bytes do not verify with the key given. Each ends with status 2 and a message naming the
    // cause. The one that never exits ignores SIGTERM, so that signal alone cannot end it, and its
    // timeout of 1 s keeps the test short.
    const OutsideCase cases[] = {
        {"signs", std::string("exec ") + OPENSSL_SIGNS, {"--signer-arg", k}, 0, ""},
        {"non-zero exit", "exit 3\n", {}, 2, "exit status 3"},
        {"never exits", "trap '' TERM\nwhile :; do sleep 1; done\n", {"--signer-timeout", "1"}, 2,
         "did not finish"},
        {"killed", "kill -KILL $$\n", {}, 2, "signal 9"},
        {"no signature", "exit 0\n", {}, 2, "wrote no signature"},
        {"garbage", "head -c 256 /dev/urandom > \"$KIVO_SIGNATURE_FILE\"\n", {}, 2, "fails the device check"},
        {"255 bytes", "head -c 255 /dev/urandom > \"$KIVO_SIGNATURE_FILE\"\n", {}, 2, "255 bytes"},
        {"257 bytes", "head -c 257 /dev/urandom > \"$KIVO_SIGNATURE_FILE\"\n", {}, 2, "more than 256 bytes"},
        {"another key", std::string("exec ") + OPENSSL_SIGNS, {"--signer-arg", o}, 2, "fails the device check"},
        {"missing program", "", {}, 2, "not found in PATH"},
        {"bad timeout", "exit 0\n", {"--signer-timeout", "0"}, 2, "--signer-timeout 0"},
    };
    for (const OutsideCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = c.body.empty() ? "kivo-no-such-signer" : script("signer.sh", c.body);
        const kt::ToolRun r = sign_outside(program, c.extra);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            expect_signed("out.img", "out.sig", padded_);
        } else {
            EXPECT_TRUE(contains(r.err, c.says)) << r.err;
            EXPECT_FALSE(kt::file_exists(p("out.img")));
            EXPECT_FALSE(kt::file_exists(p("out.sig")));
        }
        // The cases share these names. Without the removal, the outputs of the case that signs
        // would make the absence checks of the next one fail. Removing a file that is not there
        // only returns an error, which is ignored.
        std::remove(p("out.img").c_str());
        std::remove(p("out.sig").c_str());
    }
    EXPECT_EQ(run({"sign", "--signer-arg", "x", "--key", key_.pem_path, "in.img", "a", "b"}).status, 2);
}

TEST_F(Pipeline, OutsideSignerBeginningWith0x30IsAskedAgain)
{
    // The first run writes a signature that begins with 0x30, the second an honest one.
    const std::string program = script(
        "signer.sh", std::string("if [ ! -e \"$2\" ]; then : > \"$2\"; { printf '\\060'; head -c 255 /dev/zero; } "
                                 "> \"$KIVO_SIGNATURE_FILE\"; exit 0; fi\nexec ") + OPENSSL_SIGNS);
    // The script takes $1 as the key and $2 as a marker file. On the first run the marker is
    // missing, so the script creates it and writes octal 060, which is 0x30, and 255 zero bytes: a
    // full 256, so the length is not what turns it down. On the next run the marker exists and
    // openssl signs.
    const kt::ToolRun r = sign_outside(program, {"--signer-arg", key_.pem_path, "--signer-arg", p("once"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Asked again: two passes, or more when openssl's own signature began with 0x30 too.
    EXPECT_EQ(py_json(dir_, r.out, "d['passes'] >= 2"), "True") << r.out;
    expect_signed("out.img", "out.sig", padded_);
}

TEST_F(Pipeline, OutsideSignerRunsAloneWithTheDigestAndWithoutTheSecrets)
{
    // TMPDIR points into the test's own directory, so the place where the signer's files go can be
    // checked during the run and looked through at the end.
    mkdir(p("tmp").c_str(), 0755);
    const std::string program = script(
        "signer.sh", std::string("{ echo \"pass=${KIVO_KEY_PASS-unset}\"; echo \"pin=${KIVO_PKCS11_PIN-unset}\"; "
                                 "echo \"kept=${KIVO_KEPT-unset}\"; echo \"digest=$KIVO_DIGEST\"; "
                                 "echo \"file=$(od -An -tx1 -v \"$KIVO_DIGEST_FILE\" | tr -d ' \\n')\"; "
                                 "d=$(dirname \"$KIVO_SIGNATURE_FILE\"); echo \"dir=$d\"; "
                                 "echo \"mode=$(stat -c %a \"$d\")\"; echo \"pid=$$\"; "
                                 "echo \"group=$(cut -d' ' -f5 /proc/$$/stat)\"; "
                                 // Read by the shell itself: a shell that waits for a
                                 // child of its own blocks its signals meanwhile.
                                 "while read -r l; do case $l in SigBlk*) echo \"$l\";; esac; done "
                                 "< /proc/$$/status; } > \"$2\"\n"
                                 "echo on-standard-output\nexec ") + OPENSSL_SIGNS);
    // The script prints ${NAME-unset}, which gives "unset" only for a variable that is absent, not
    // for an empty one. KIVO_KEPT is the counter-check: an ordinary variable does pass through.
    const std::string env = "KIVO_KEY_PASS=secret-pass KIVO_PKCS11_PIN=4321 KIVO_KEPT=yes TMPDIR=" +
                            kt::shell_quote(p("tmp")) + " ";
    std::string out;
    const int st = kt::run_shell("cd " + kt::shell_quote(dir_.dir) + " && " + env + kt::shell_quote(KIVOIMG_PATH) +
                                     " sign --json --signer " + kt::shell_quote(program) + " --signer-arg " +
                                     kt::shell_quote(key_.pem_path) + " --signer-arg facts --key " +
                                     kt::shell_quote(key_.pub_path) + " in.img out.img out.sig 2>err",
                                 &out);
    ASSERT_EQ(st, 0) << out;
    const Bytes err = kt::read_file(p("err"));
    // The signer's standard output ends up on kivoimg's standard error; on standard output it
    // would break the single JSON document.
    EXPECT_TRUE(contains(std::string(err.begin(), err.end()), "on-standard-output"));
    const std::string digest = kt::to_hex(kt::sha256_of(padded_));
    EXPECT_EQ(py_json(dir_, out, "d['digest']"), digest) << out;
    const Bytes f = kt::read_file(p("facts"));
    const std::string facts(f.begin(), f.end());
    // mode=700 means that only the owner can enter the signer's directory. The all-zero SigBlk
    // mask means that the signer starts with no signal blocked, so a mask kivoimg sets for itself
    // must not be handed on.
    for (const char *want : {"pass=unset\n", "pin=unset\n", "kept=yes\n", "mode=700\n",
                                    "SigBlk:\t0000000000000000\n"}) {
        EXPECT_TRUE(contains(facts, want)) << want << " in " << facts;
    }
    // The digest arrives twice, as hex in KIVO_DIGEST and as raw bytes in the file, which od turns
    // into hex; both have to be the digest of the padded image.
    EXPECT_TRUE(contains(facts, "digest=" + digest + "\nfile=" + digest + "\n")) << facts;
    EXPECT_TRUE(contains(facts, "dir=" + p("tmp") + "/")) << facts;
    const std::size_t pid_at = facts.find("pid=");
    const std::size_t group_at = facts.find("group=");
    ASSERT_NE(pid_at, std::string::npos);
    ASSERT_NE(group_at, std::string::npos);
    // Offsets 4 and 6 skip "pid=" and "group=". Field 5 of /proc/PID/stat is the process group;
    // when it equals the pid, the signer leads a group of its own, and a signal to that group
    // reaches its children without hitting kivoimg.
    EXPECT_EQ(facts.substr(pid_at + 4, facts.find('\n', pid_at) - pid_at - 4),
              facts.substr(group_at + 6, facts.find('\n', group_at) - group_at - 6));
    // The signer's directory is gone.
    std::string left;
    kt::run_shell("ls -A " + kt::shell_quote(p("tmp")), &left);
    EXPECT_EQ(left, "");
    expect_signed("out.img", "out.sig", padded_);
}

TEST_F(Pipeline, OutsideSignersDirectoryGoesWhenKivoimgIsEnded)
{
    mkdir(p("tmp").c_str(), 0755);
    // The signer says where it is and waits, with a child in its group.
    const std::string program = script("signer.sh", "sleep 1000 & echo $! > \"$1\"\n"
                                                     "dirname \"$KIVO_SIGNATURE_FILE\" > ready.tmp\n"
                                                     "mv ready.tmp ready\nwait\n");
    // A bounded wait for the signer, then SIGTERM to kivoimg.
    std::string out;
    ASSERT_EQ(background_sign("TMPDIR=" + kt::shell_quote(p("tmp")) + " ", program, "sleeper", "kill -TERM $k;", &out),
              0);
    EXPECT_TRUE(contains(out, "status=143")) << out;
    // What kivoimg said names the signal it was ended by, not the SIGKILL
    // that its clean-up gave the signer.
    const std::string said = kt::read_text(p("run.out"));
    EXPECT_FALSE(contains(said, "signer ended by signal")) << said;
    std::string left;
    kt::run_shell("ls -A " + kt::shell_quote(p("tmp")), &left);
    EXPECT_EQ(left, "");
    EXPECT_FALSE(kt::file_exists(p("out.img")));
    // The signer's group went with it: its child runs no more (a zombie at most).
    const Bytes pid_text = kt::read_file(p("sleeper"));
    std::string pid(pid_text.begin(), pid_text.end());
    pid.erase(pid.find_last_not_of("\n") + 1U);
    EXPECT_EQ(kt::run_shell("! kill -0 " + pid + " 2>/dev/null || grep -q ') Z' /proc/" + pid + "/stat"), 0);
}

TEST_F(Pipeline, OutsideSignersLeftoverChildrenEndWithIt)
{
    // The signer leaves a child running in its group, then signs (or fails).
    struct Leftover {
        const char *name;
        std::string tail;
        int status;
    };
    const Leftover cases[] = {
        {"signs", std::string("exec ") + OPENSSL_SIGNS, 0},
        {"fails", "exit 3\n", 2},
    };
    for (const Leftover &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(p("child").c_str());
        const std::string program = script("signer.sh", "sleep 1000 & echo $! > child\n" + c.tail);
        const kt::ToolRun r = sign_outside(program, {"--signer-arg", key_.pem_path});
        EXPECT_EQ(r.status, c.status) << r.err;
        const Bytes pid_text = kt::read_file(p("child"));
        std::string pid(pid_text.begin(), pid_text.end());
        pid.erase(pid.find_last_not_of("\n") + 1U);
        ASSERT_FALSE(pid.empty());
        // Gone when kivoimg returns (a zombie at most, not yet reaped by its new parent).
        EXPECT_EQ(kt::run_shell("! kill -0 " + pid + " 2>/dev/null || grep -q ') Z' /proc/" + pid + "/stat"), 0)
            << pid;
        kt::run_shell("kill -KILL " + pid + " 2>/dev/null");
        std::remove(p("out.img").c_str());
        std::remove(p("out.sig").c_str());
    }
}

// The signer's run directory goes whatever the signer left in it, links
// never followed; one kivoimg cannot remove is said and fails the run.
TEST_F(Pipeline, OutsideSignersDirectoryGoesWhateverItLeft)
{
    mkdir(p("tmp").c_str(), 0755);
    mkdir(p("kept").c_str(), 0755);
    kt::write_text(p("kept/file"), "kept");
    const std::string d = "d=$(dirname \"$KIVO_SIGNATURE_FILE\"); ";
    std::string deep = "x=\"$d\"; for i in $(seq 40); do x=\"$x/a\"; done; mkdir -p \"$x\"; ";
    const struct {
        const char *name;
        std::string body;
        int status;
        const char *says;
        bool stays;  // the run directory
        bool nobody = false;  // run as uid 65534, whom a closed directory keeps out (root it would not)
    } cases[] = {
        {"a partial file beside the signature", OPENSSL_SIGNS + d + ": > \"$d/signature.part\"\n", 0, "", false},
        {"the signature a directory", d + "mkdir \"$KIVO_SIGNATURE_FILE\"; : > \"$KIVO_SIGNATURE_FILE/x\"\n", 2,
         "not a regular file", false},
        {"closed directories, links out", OPENSSL_SIGNS + d + "mkdir -p \"$d/sub/deeper\"; : > \"$d/sub/deeper/f\"; "
                                          "ln -s " + kt::shell_quote(p("kept")) + " \"$d/dirlink\"; ln -s " +
                                          kt::shell_quote(p("kept/file")) + " \"$d/filelink\"; "
                                          "chmod 0 \"$d/sub/deeper\"; chmod 500 \"$d/sub\" \"$d\"\n",
         0, "", false},
        {"deeper than kivoimg goes", OPENSSL_SIGNS + d + deep + "\n", 2,
         "cannot remove the signer's run directory", true},
        {"the run directory itself closed", d + "chmod 0 \"$d\"; exit 1\n", 2, "signer failed", false, true},
    };
    // Where the tests cannot switch users, the rows run as uid 65534 are left out.
    const bool b_can_switch = kt::run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.nobody && !b_can_switch) {
            continue;
        }
        const std::string program = script("signer.sh", c.body);
        // The shared key's directory may be closed to uid 65534 (a build
        // tree in a private directory): that row takes a copy of its own.
        std::string pub = key_.pub_path;
        if (c.nobody) {
            pub = p("key.pub.pem");
            ASSERT_EQ(kt::run_shell("cp " + kt::shell_quote(key_.pub_path) + " " + kt::shell_quote(pub)), 0);
            ASSERT_EQ(kt::run_shell("chown -R 65534:65534 " + kt::shell_quote(dir_.dir)), 0);
        }
        const std::string as = c.nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        std::string out;
        const int st = kt::run_shell("cd " + kt::shell_quote(dir_.dir) + " && TMPDIR=" + kt::shell_quote(p("tmp")) +
                                         " " + as + kt::shell_quote(KIVOIMG_PATH) + " sign --signer " +
                                         kt::shell_quote(program) + " --signer-arg " + kt::shell_quote(key_.pem_path) +
                                         " --key " + kt::shell_quote(pub) + " in.img out.img out.sig 2>&1",
                                     &out);
        EXPECT_EQ(st, c.status) << out;
        EXPECT_TRUE(contains(out, c.says)) << out;
        if (c.stays) {
            EXPECT_TRUE(contains(out, "(what the signer left there, to 32 levels of directories): Directory not "
                                      "empty; remove it"))
                << out;
        }
        std::string left;
        kt::run_shell("ls -A " + kt::shell_quote(p("tmp")), &left);
        EXPECT_EQ(left.empty(), !c.stays) << left;
        EXPECT_EQ(kt::read_file(p("kept/file")), Bytes({'k', 'e', 'p', 't'}));
        kt::run_shell("rm -rf " + kt::shell_quote(p("tmp")) + "/* out.img out.sig");
    }
}

// kivoimg ended by SIGKILL takes the signer with it, also one that ignores
// every signal it can; the run directory stays (there is no one left to
// remove it).
TEST_F(Pipeline, OutsideSignerEndsWithAKilledKivoimg)
{
    const struct {
        const char *name;
        std::string body;
    } cases[] = {
        {"waiting", "echo $$ > signer.pid; : > ready; exec sleep 1000\n"},
        {"deaf to the ending signals", "trap '' HUP INT TERM; echo $$ > signer.pid; : > ready; "
                                       "while :; do sleep 1; done\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(p("ready").c_str());
        const std::string program = script("signer.sh", c.body);
        std::string out;
        ASSERT_EQ(background_sign("", program, "-", "kill -KILL $k;", &out), 0);
        EXPECT_TRUE(contains(out, "status=137")) << out;
        const Bytes pid_text = kt::read_file(p("signer.pid"));
        std::string pid(pid_text.begin(), pid_text.end());
        pid.erase(pid.find_last_not_of("\n") + 1U);
        ASSERT_FALSE(pid.empty());
        // Its death signal is sent as kivoimg ends; a bounded wait for it to be delivered.
        const std::string gone = "{ ! kill -0 " + pid + " 2>/dev/null || grep -q ') Z' /proc/" + pid + "/stat; }";
        EXPECT_EQ(kt::run_shell("n=0; until " + gone + " || [ $n -ge 600 ]; do sleep 0.05; n=$((n+1)); done; " + gone),
                  0)
            << "the signer outlived kivoimg: " << pid;
        kt::run_shell("kill -KILL " + pid + " 2>/dev/null");
    }
}

TEST_F(Pipeline, OutsideSignerLeavesAnIgnoredHangupIgnored)
{
    // The signer says it runs, then waits (bounded) for the test's go.
    const std::string program = script(
        "signer.sh", ": > ready\n" + wait_for("go") + "\nexec " + OPENSSL_SIGNS);
    std::string out;
    // An ignored signal stays ignored across exec, so kivoimg starts with SIGHUP ignored, as under
    // nohup. HUP is sent before go is made, so it arrives while the signer still waits and nothing
    // is signed yet. If kivoimg set its own handling regardless, the signal could end the run;
    // status=0 and a valid signature show that it did not.
    ASSERT_EQ(background_sign("trap '' HUP; ", program, key_.pem_path, "kill -HUP $k; : > go;", &out), 0);
    EXPECT_TRUE(contains(out, "status=0")) << out;
    expect_signed("out.img", "out.sig", padded_);
}

// ---- many images in one run ----

// A manifest in m/ of images m/iN.img with outputs m/oN.img and m/sN.sig.
std::string manifest_text(const std::string &key, std::size_t count, const std::string &missing_at = "")
{
    // The names carry no directory because they are relative to the manifest: m/list.json finds
    // m/i0.img although kivoimg runs one level up.
    std::string t = "{\"key\": \"" + key + "\", \"images\": [";
    for (std::size_t i = 0; i < count; i++) {
        const std::string n = std::to_string(i);
        // missing_at is compared as text: "3" turns the fourth image into gone3.img, and the empty
        // default matches no number.
        t += std::string(i == 0 ? "" : ", ") + "{\"image\": \"" + (n == missing_at ? "gone" : "i") + n +
             ".img\", \"out\": \"o" + n + ".img\", \"sig\": \"s" + n + ".sig\"}";
    }
    return t + "]}";
}

TEST_F(Pipeline, ManifestOfTwentyImagesAllVerifyWithOpenssl)
{
    mkdir(p("m").c_str(), 0755);
    std::vector<Bytes> padded;
    for (unsigned i = 0; i < 20; i++) {
        const Bytes img = kt::pattern(1000 + 3000 * i, i);
        kt::write_file(p("m/i" + std::to_string(i) + ".img"), img);
        Bytes pad = img;
        // The integer division rounds up to whole blocks: 4000 + 4095 = 8095 gives 1 block, so
        // 4096 bytes; 7000 + 4095 = 11095 gives 2, so 8192.
        pad.resize((img.size() + 4095) / 4096 * 4096, 0);
        padded.push_back(pad);
    }
    kt::write_text(p("m/list.json"), manifest_text(key_.pem_path, 20));
    const kt::ToolRun r = run({"sign", "--manifest", "m/list.json", "-j", "4", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(py_json(dir_, r.out, "len(d['images'])"), "20");
    for (unsigned i = 0; i < 20; i++) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE(n);
        expect_signed("m/o" + n + ".img", "m/s" + n + ".sig", padded[i]);
        // Four jobs may finish in any order, yet entry i of images must describe image i, in the
        // manifest's order.
        EXPECT_EQ(py_json(dir_, r.out, "d['images'][" + n + "]['digest']"), kt::to_hex(kt::sha256_of(padded[i])));
    }
    // Every output stays open until all are in place: a low soft limit of
    // open files is raised, a hard limit below what the run needs refused.
    const std::string run_with = "cd " + kt::shell_quote(dir_.dir) + " && ulimit -S -n 48 && ";
    const std::string sign = kt::shell_quote(KIVOIMG_PATH) + " sign --manifest m/list.json >/dev/null 2>err";
    // The limit of 48 is a soft one, so the process may raise it itself as far as the hard limit.
    // The outputs of the first run still lie there, so this run replaces them as well.
    EXPECT_EQ(kt::run_shell(run_with + sign), 0);
    // With the hard limit at 80 the soft one cannot reach the 104 files that the run asks for, so
    // kivoimg gives up with status 2. The twenty entries have 40 outputs alone.
    EXPECT_EQ(kt::run_shell(run_with + "ulimit -H -n 80 && " + sign), 2);
    const Bytes err = kt::read_file(p("err"));
    EXPECT_TRUE(contains(std::string(err.begin(), err.end()), "need 104 open files"))
        << std::string(err.begin(), err.end());
}

TEST_F(Pipeline, ManifestWithAMissingImageOrAFailedSignatureWritesNothing)
{
    mkdir(p("m").c_str(), 0755);
    for (unsigned i = 0; i < 5; i++) {
        kt::write_file(p("m/i" + std::to_string(i) + ".img"), kt::pattern(2000, i));
    }
    auto nothing_written = [this]() {
        for (unsigned i = 0; i < 5; i++) {
            EXPECT_FALSE(kt::file_exists(p("m/o" + std::to_string(i) + ".img"))) << i;
            EXPECT_FALSE(kt::file_exists(p("m/s" + std::to_string(i) + ".sig"))) << i;
        }
    };
    kt::write_text(p("m/list.json"), manifest_text(key_.pem_path, 5, "3"));
    kt::ToolRun r = run({"sign", "--manifest", "m/list.json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "gone3.img")) << r.err;
    nothing_written();

    // The third signature fails: the two before it are not put in place.
    const std::string program = script("signer.sh", std::string("n=$(cat \"$2\" 2>/dev/null || echo 0); "
                                                                "n=$((n+1)); echo $n > \"$2\"\n"
                                                                "[ $n -ne 3 ] || exit 1\nexec ") + OPENSSL_SIGNS);
    kt::write_text(p("m/list.json"), manifest_text(key_.pub_path, 5));
    // The signer counts its own runs in the file count: it reads the number, or takes 0 when there
    // is no file, adds one, stores it, and exits 1 on the third run. The manifest now names only
    // the public key, since the private one goes to the signer.
    r = run({"sign", "--manifest", "m/list.json", "--signer", program, "--signer-arg", key_.pem_path, "--signer-arg",
             p("count"), "-j", "3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "exit status 1")) << r.err;
    nothing_written();

    // The same signer signs the whole manifest once it stops failing.
    std::remove(p("count").c_str());
    // The script fails only when the count is exactly 3. Starting from 3 makes the next run number
    // 4, so no run for this manifest fails.
    kt::write_text(p("count"), "3\n");
    r = run({"sign", "--manifest", "m/list.json", "--signer", program, "--signer-arg", key_.pem_path, "--signer-arg",
             p("count")});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes pad = kt::pattern(2000, 4);
    pad.resize(4096, 0);
    expect_signed("m/o4.img", "m/s4.sig", pad);
}

// On a terminal a manifest's run shows its progress on standard error,
// updated in place; into a file or a pipe, or with --json, nothing.
TEST_F(Pipeline, ManifestProgressOnlyOnATerminal)
{
    mkdir(p("m").c_str(), 0755);
    for (unsigned i = 0; i < 3; i++) {
        kt::write_file(p("m/i" + std::to_string(i) + ".img"), kt::pattern(5000, i));
    }
    kt::write_text(p("m/list.json"), manifest_text(key_.pem_path, 3));
    const std::string sign = kt::shell_quote(KIVOIMG_PATH) + " sign --manifest m/list.json -j 2";
    // script(1) gives the run a pseudo-terminal for its three streams.
    const auto on_terminal = [&](const std::string &cmd) {
        std::string out;
        EXPECT_EQ(kt::run_shell("cd " + kt::shell_quote(dir_.dir) + " && script -qec " + kt::shell_quote(cmd) +
                                    " /dev/null </dev/null",
                                &out),
                  0)
            << out;
        return out;
    };
    const std::string shown = on_terminal(sign);
    EXPECT_TRUE(contains(shown, "\r3 of 3 images, ")) << shown;
    EXPECT_TRUE(contains(shown, " MB/s")) << shown;
    EXPECT_FALSE(contains(on_terminal(sign + " --json"), " images, "));
    const kt::ToolRun piped = run({"sign", "--manifest", "m/list.json", "-j", "2"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
}

TEST_F(Pipeline, BadManifestsAreRefusedBeforeAnythingIsSigned)
{
    mkdir(p("m").c_str(), 0755);
    kt::write_file(p("m/a.img"), kt::pattern(2000));
    kt::write_file(p("m/b.img"), kt::pattern(3000));
    const std::string key = "\"key\": \"" + key_.pem_path + "\"";
    auto entry = [](const std::string &img, const std::string &out, const std::string &sig) {
        return "{\"image\": \"" + img + "\", \"out\": \"" + out + "\", \"sig\": \"" + sig + "\"}";
    };
    struct Bad {
        const char *name;
        std::string text;
        const char *says;
    };
    const Bad cases[] = {
        {"not json", "{\"key\": ", "not valid JSON"},
        {"not an object", "[1, 2]", "one JSON object"},
        {"no key", "{\"images\": [" + entry("a.img", "o", "s") + "]}", "has no \"key\""},
        {"no images", "{" + key + ", \"images\": []}", "non-empty array"},
        {"image not a string", "{" + key + ", \"images\": [{\"image\": 3, \"out\": \"o\", \"sig\": \"s\"}]}",
         "must be a non-empty string"},
        {"misspelt member", "{" + key + ", \"images\": [{\"image\": \"a.img\", \"out\": \"o\", \"sgi\": \"s\"}]}",
         "unknown member \"sgi\""},
        {"key twice", "{" + key + ", \"images\": [" + entry("a.img", "o", "s") + "], \"key\": \"other.pem\"}",
         "the member \"key\" is given twice"},
        {"out twice", "{" + key + ", \"images\": [{\"image\": \"a.img\", \"out\": \"o\", \"sig\": \"s\", \"out\": \"o2\"}]}",
         "the member \"out\" is given twice"},
        {"twice, one level deeper", "{" + key + ", \"images\": [{\"image\": \"a.img\", \"out\": \"o\", \"sig\": \"s\", \"x\": "
                                     "{\"y\": 1, \"y\": 2}}]}",
         "the member \"y\" is given twice"},
        {"two entries, one output", "{" + key + ", \"images\": [" + entry("a.img", "o", "s1") + ", " +
                                        entry("b.img", "./o", "s2") + "]}",
         "named for two outputs"},
        {"out and sig the same", "{" + key + ", \"images\": [" + entry("a.img", "o", "o") + "]}",
         "named for two outputs"},
        {"output is an image", "{" + key + ", \"images\": [" + entry("a.img", "o", "s") + ", " +
                                   entry("b.img", "a.img", "s2") + "]}",
         "is also an input"},
        {"output is the key", "{" + key + ", \"images\": [" + entry("a.img", key_.pem_path, "s") + "]}",
         "is also an input"},
        {"output is the manifest", "{" + key + ", \"images\": [" + entry("a.img", "o", "list.json") + "]}",
         "is also an input"},
        {"output directory missing", "{" + key + ", \"images\": [" + entry("a.img", "no/o", "s") + "]}",
         "output's directory"},
        {"missing image", "{" + key + ", \"images\": [" + entry("a.img", "o", "s") + ", " +
                              entry("c.img", "o2", "s2") + "]}",
         "c.img"},
    };
    const Bytes key_before = kt::read_file(key_.pem_path);
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_text(p("m/list.json"), c.text);
        const kt::ToolRun r = run({"sign", "--manifest", "m/list.json"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const char *out : {"m/o", "m/s", "m/s1", "m/s2", "m/o2"}) {
            EXPECT_FALSE(kt::file_exists(p(out))) << out;
        }
    }
    EXPECT_EQ(kt::read_file(p("m/a.img")), kt::pattern(2000));
    EXPECT_EQ(kt::read_file(key_.pem_path), key_before);
    // Options that do not go with a manifest.
    kt::write_text(p("m/list.json"), "{" + key + ", \"images\": [" + entry("a.img", "o", "s") + "]}");
    EXPECT_EQ(run({"sign", "--manifest", "m/list.json", "--key", key_.pem_path}).status, 2);
    EXPECT_EQ(run({"sign", "--manifest", "m/list.json", "in.img"}).status, 2);
    EXPECT_EQ(run({"sign", "--manifest", "m/list.json", "-j", "0"}).status, 2);
    EXPECT_EQ(run({"sign", "-j", "2", "--key", key_.pem_path, "in.img", "o", "s"}).status, 2);
    EXPECT_FALSE(kt::file_exists(p("m/o")));
}

}  // namespace
