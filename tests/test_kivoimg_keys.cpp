// kivoimg's keys from birth to the device, run as a user runs it: keygen's
// files, pubkey's forms, the fingerprint line, passphrase-protected keys;
// openssl, cc and c++ as the oracles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "test_util.h"

namespace {

using kt::Bytes;

const char *const PASS = "correct horse 7";

kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

unsigned file_mode(const std::string &path)
{
    struct stat st;
    return (stat(path.c_str(), &st) == 0) ? static_cast<unsigned>(st.st_mode & 07777U) : 0U;
}

std::string text_of(const std::string &path)
{
    const Bytes b = kt::read_file(path);
    return std::string(b.begin(), b.end());
}

std::string sha256_hex_of(const kt::TempDir &dir, const Bytes &data)
{
    kt::write_file(dir.path("dgst.in"), data);
    std::string out;
    EXPECT_EQ(kt::run_shell("openssl dgst -sha256 -r " + kt::shell_quote(dir.path("dgst.in")), &out), 0);
    return out.substr(0, 64);
}

Bytes reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

// The shared key in every form pubkey reads, and what openssl makes of it.
struct KeyForms {
    kt::TempDir dir;
    kt::RsaKey key;
    std::string pub_pem;   // openssl rsa -pubout
    std::string pub_der;   // openssl rsa -pubout -outform DER
    std::string fingerprint;
    std::vector<std::pair<std::string, std::string>> forms;   // (what, path)
    std::string pass_file;
};

class KivoimgKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        k_ = new KeyForms;
        KeyForms &k = *k_;
        k.key = kt::shared_key();
        const std::string in = kt::shell_quote(k.key.pem_path);
        k.pub_pem = k.dir.path("pub.pem");
        k.pub_der = k.dir.path("pub.der");
        ASSERT_EQ(kt::run_shell("openssl rsa -in " + in + " -pubout -out " + kt::shell_quote(k.pub_pem) + " 2>/dev/null"),
                  0);
        ASSERT_EQ(kt::run_shell("openssl rsa -in " + in + " -pubout -outform DER -out " + kt::shell_quote(k.pub_der) +
                                " 2>/dev/null"),
                  0);
        k.fingerprint = kt::openssl_fingerprint(k.pub_pem);
        k.pass_file = k.dir.path("pass");
        kt::write_text(k.pass_file, std::string(PASS) + "\n");
        const std::string cfg = k.dir.path("key.cfg");
        ASSERT_EQ(kivoimg({"key-config", "--key", k.key.pem_path, "-o", cfg}, k.dir.dir).status, 0);
        const std::string pkcs1 = k.dir.path("pkcs1.pem");
        const std::string rsapub = k.dir.path("rsapub.pem");
        const std::string enc = k.dir.path("enc.pem");
        ASSERT_EQ(kt::run_shell("openssl rsa -in " + in + " -traditional -out " + kt::shell_quote(pkcs1) + " 2>/dev/null"),
                  0);
        ASSERT_EQ(kt::run_shell("openssl rsa -in " + in + " -RSAPublicKey_out -out " + kt::shell_quote(rsapub) +
                                " 2>/dev/null"),
                  0);
        ASSERT_EQ(kt::run_shell("openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + in + " -passout pass:" +
                                kt::shell_quote(PASS) + " -out " + kt::shell_quote(enc)),
                  0);
        k.forms = {{"configuration", cfg},        {"PKCS#8 private key", k.key.pem_path},
                   {"PKCS#1 private key", pkcs1}, {"SubjectPublicKeyInfo", k.key.pub_path},
                   {"PKCS#1 public key", rsapub}, {"encrypted PKCS#8", enc}};
    }
    static void TearDownTestSuite()
    {
        delete k_;
        k_ = nullptr;
    }
    void TearDown() override { unsetenv("KIVO_KEY_PASS"); }

    const KeyForms &k() const { return *k_; }
    std::string p(const std::string &name) const { return dir_.path(name); }
    kt::ToolRun run(const std::vector<std::string> &args) const { return kivoimg(args, dir_.dir); }
    std::string key_line() const { return "key: sha256:" + k().fingerprint + "\n"; }

    // pubkey of the shared key (the PKCS#8 file) with more arguments.
    kt::ToolRun pubkey(const std::vector<std::string> &more) const
    {
        std::vector<std::string> args = {"pubkey", "--key", k().key.pem_path};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }

    // Compile src with the header key.h beside it; 0 on success.
    int compile(const std::string &compiler, const std::string &lang, const std::string &src,
                const std::string &exe = "") const
    {
        kt::write_text(p("use.src"), src);
        const std::string out = exe.empty() ? std::string("-c -o /dev/null") : "-o " + kt::shell_quote(p(exe));
        return kt::run_shell("cd " + kt::shell_quote(dir_.dir) + " && " + compiler + " -x " + lang +
                             " -Wall -Wextra -Werror " + out + " use.src 2>&1");
    }

    kt::TempDir dir_;
    static KeyForms *k_;
};

KeyForms *KivoimgKeys::k_ = nullptr;

// ---- keygen: key files ----

TEST_F(KivoimgKeys, KeygenFilesAreWhatOpensslAndTheSigningToolTake)
{
    // umask 000: the private files must stay the owner's all the same.
    std::string out;
    ASSERT_EQ(kt::run_shell("cd " + kt::shell_quote(dir_.dir) + " && umask 000 && " + kt::shell_quote(KIVOIMG_PATH) +
                                " keygen -o fw --option 02 --version 0102 </dev/null",
                            &out),
              0);
    EXPECT_EQ(file_mode(p("fw.pem")), 0600U);
    EXPECT_EQ(file_mode(p("fw.cfg")), 0600U);
    EXPECT_EQ(file_mode(p("fw.pub.pem")), 0644U);
    EXPECT_EQ(text_of(p("fw.pem")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0U);

    std::string text;
    ASSERT_EQ(kt::run_shell("openssl rsa -in " + kt::shell_quote(p("fw.pem")) + " -noout -text", &text), 0);
    EXPECT_TRUE(contains(text, "Private-Key: (2048 bit")) << text;
    EXPECT_TRUE(contains(text, "publicExponent: 65537 (0x10001)")) << text;
    std::string pub;
    ASSERT_EQ(kt::run_shell("openssl rsa -in " + kt::shell_quote(p("fw.pem")) + " -pubout 2>/dev/null", &pub), 0);
    EXPECT_EQ(text_of(p("fw.pub.pem")), pub);
    EXPECT_EQ(out.rfind("key: sha256:" + kt::openssl_fingerprint(p("fw.pub.pem")) + "\n", 0), 0U) << out;
    const std::string cfg = text_of(p("fw.cfg"));
    EXPECT_TRUE(contains(cfg, "IMG_VER = 0x0102\nPROT_OPTION = 0x02\n")) << cfg;

    // The configuration signs with the signing tool; openssl checks it with
    // the public key.
    kt::write_file(p("in.img"), kt::pattern(3000));
    const kt::ToolRun t = kt::run_tool({"fw.cfg", "in.img", "out.img", "out.sig"}, dir_.dir);
    ASSERT_EQ(t.status, 0) << t.out;
    const Bytes signed_img = kt::read_file(p("out.img"));
    kt::write_file(p("padded.img"), Bytes(signed_img.begin(), signed_img.end() - 256));
    EXPECT_EQ(kt::run_shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify " +
                            kt::shell_quote(p("fw.pub.pem")) + " -signature " + kt::shell_quote(p("out.sig")) + " " +
                            kt::shell_quote(p("padded.img")) + " >/dev/null"),
              0);
}

TEST_F(KivoimgKeys, KeygenWritesAllFilesOrNoneAndNeverOverOnesThatExist)
{
    kt::write_text(p("fw.cfg"), "mine\n");
    kt::ToolRun r = run({"keygen", "-o", "fw"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "fw.cfg: already exists; give --force")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(kt::file_exists(p("fw.pem")));
    EXPECT_FALSE(kt::file_exists(p("fw.pub.pem")));
    EXPECT_EQ(text_of(p("fw.cfg")), "mine\n");

    r = run({"keygen", "-o", "fw", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(text_of(p("fw.cfg")), "AUTH_PARAM_D = 0x"));
    EXPECT_EQ(file_mode(p("fw.pub.pem")), 0644U);

    // The third file cannot be put in place: the two before it go again,
    // whether they were made under their names or renamed into place.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Made under its name (no --force): creating NAME.pub.pem fails; renamed
    // into place (--force): the third rename, NAME.pub.pem's, fails.
    const auto keygen_failing_at = [&](const std::string &name, const char *force) {
        const std::string fault = (*force == '\0') ? "KIVO_FAIL_OPEN_PATH=" + name + ".pub.pem" : "KIVO_FAIL_RENAME_NTH=3";
        const std::string cmd = "cd " + kt::shell_quote(dir_.dir) + " && LD_PRELOAD=" +
                                kt::shell_quote(KIVO_FAULT_LIB) + " " + fault + " ASAN_OPTIONS=" +
                                kt::shell_quote(std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0") +
                                " " + kt::shell_quote(KIVOIMG_PATH) + " keygen -o " + name + force + " </dev/null 2>&1";
        // No file more or less afterwards: no output, no temporary.
        std::string before;
        std::string after;
        kt::run_shell("ls -a " + kt::shell_quote(dir_.dir), &before);
        std::string out;
        EXPECT_EQ(kt::run_shell(cmd, &out), 2) << out;
        EXPECT_TRUE(contains(out, name + ".pub.pem")) << out;
        kt::run_shell("ls -a " + kt::shell_quote(dir_.dir), &after);
        EXPECT_EQ(after, before);
    };
    for (const char *force : {"", " --force"}) {
        SCOPED_TRACE(force);
        keygen_failing_at("new", force);
        for (const char *f : {"new.pem", "new.cfg", "new.pub.pem"}) {
            EXPECT_FALSE(kt::file_exists(p(f))) << f;
        }
    }
    // Replacing files: after the failure the old ones are there as they were.
    std::vector<Bytes> before;
    for (const char *f : {"fw.pem", "fw.cfg", "fw.pub.pem"}) {
        before.push_back(kt::read_file(p(f)));
    }
    keygen_failing_at("fw", " --force");
    std::size_t i = 0U;
    for (const char *f : {"fw.pem", "fw.cfg", "fw.pub.pem"}) {
        EXPECT_EQ(kt::read_file(p(f)), before[i++]) << f;
    }
    EXPECT_EQ(file_mode(p("fw.pem")), 0600U);
}

TEST_F(KivoimgKeys, KeygenWithAPassphraseEncryptsAndLeavesTheConfigurationOut)
{
    kt::ToolRun r = run({"keygen", "-o", "fw", "--pass-file", k().pass_file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(kt::file_exists(p("fw.cfg")));
    EXPECT_EQ(file_mode(p("fw.pem")), 0600U);
    EXPECT_EQ(text_of(p("fw.pem")).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0U);
    std::string parsed;
    ASSERT_EQ(kt::run_shell("openssl asn1parse -in " + kt::shell_quote(p("fw.pem")), &parsed), 0);
    EXPECT_TRUE(contains(parsed, "aes-256-cbc")) << parsed;
    EXPECT_TRUE(contains(parsed, "hmacWithSHA256")) << parsed;
    EXPECT_TRUE(contains(parsed, "INTEGER           :0927C0")) << parsed;   // 600000 rounds
    EXPECT_EQ(kt::run_shell("openssl pkey -in " + kt::shell_quote(p("fw.pem")) + " -passin pass:wrong -noout 2>/dev/null"),
              1);
    std::string pub;
    ASSERT_EQ(kt::run_shell("openssl pkey -in " + kt::shell_quote(p("fw.pem")) + " -passin file:" +
                                kt::shell_quote(k().pass_file) + " -pubout",
                            &pub),
              0);
    EXPECT_EQ(text_of(p("fw.pub.pem")), pub);

    // key-config makes the configuration later, from the encrypted key.
    setenv("KIVO_KEY_PASS", PASS, 1);
    r = run({"key-config", "--key", "fw.pem", "-o", "fw.cfg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("key: sha256:" + kt::openssl_fingerprint(p("fw.pub.pem")) + "\n", 0), 0U) << r.out;

    // With --config it is written at once, with a warning.
    r = run({"keygen", "-o", "env", "--config", "--version", "0203"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "warning: env.cfg holds the private exponent")) << r.err;
    EXPECT_TRUE(contains(text_of(p("env.cfg")), "IMG_VER = 0x0203"));
    EXPECT_EQ(text_of(p("env.pem")).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0U);
    EXPECT_FALSE(contains(r.out + r.err, PASS));

    // Options that shape the configuration need it written.
    r = run({"keygen", "-o", "opt", "--option", "00"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "--config")) << r.err;
    unsetenv("KIVO_KEY_PASS");
    r = run({"keygen", "-o", "both", "--pass-file", k().pass_file, "--ask-pass"});
    EXPECT_EQ(r.status, 2);
    r = run({"keygen", "-o", "ask", "--ask-pass"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "needs a terminal")) << r.err;
    EXPECT_FALSE(kt::file_exists(p("ask.pem")));
}

// KIVO_KEY_PASS set but empty (a CI secret the job cannot see) is refused
// wherever it is the passphrase source in use, for a key made or read, and
// nothing is written; --pass-file takes over from it, and a key that needs
// no passphrase does not ask for one.
TEST_F(KivoimgKeys, AnEmptyKivoKeyPassIsRefusedWhereItIsTheSource)
{
    const std::string enc = k().forms.back().second;   // the encrypted PKCS#8 form
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool refused;
        std::vector<std::string> absent;   // outputs that must not be written
    } cases[] = {
        {"keygen", {"keygen", "-o", "fw"}, true, {"fw.pem", "fw.cfg", "fw.pub.pem"}},
        {"keygen --config", {"keygen", "-o", "fw", "--config"}, true, {"fw.pem", "fw.cfg", "fw.pub.pem"}},
        {"key-config of an encrypted key", {"key-config", "--key", enc, "-o", "x.cfg"}, true, {"x.cfg"}},
        {"pubkey of an encrypted key", {"pubkey", "--key", enc, "-o", "x.pub.pem"}, true, {"x.pub.pem"}},
        {"keygen --pass-file", {"keygen", "-o", "fw", "--pass-file", k().pass_file}, false, {"fw.cfg"}},
        {"pubkey --pass-file", {"pubkey", "--key", enc, "--pass-file", k().pass_file}, false, {}},
        {"a key without a passphrase", {"key-config", "--key", k().key.pem_path, "-o", "x.cfg"}, false, {}},
    };
    setenv("KIVO_KEY_PASS", "", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir scratch;
        const kt::ToolRun r = kivoimg(c.args, scratch.dir);
        if (c.refused) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_TRUE(contains(r.err, "KIVO_KEY_PASS is set but empty")) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        for (const std::string &f : c.absent) {
            EXPECT_FALSE(kt::file_exists(scratch.path(f))) << f;
        }
    }
}

TEST_F(KivoimgKeys, AnEncryptedKeyIsNotWrittenBesideAConfigurationOfAnotherKey)
{
    // NAME.cfg of an older key would sign in NAME's name with the old
    // private exponent: refused, with --force too, unless --config replaces it.
    kt::ToolRun r = run({"keygen", "-o", "fw"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Bytes> before;
    for (const char *f : {"fw.pem", "fw.cfg", "fw.pub.pem"}) {
        before.push_back(kt::read_file(p(f)));
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"keygen", "-o", "fw", "--force", "--pass-file", k().pass_file},
          std::vector<std::string>{"keygen", "-o", "only", "--pass-file", k().pass_file}}) {
        if (args[2] == "only") {
            kt::write_file(p("only.cfg"), before[1]);
        }
        r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, args[2] + ".cfg: already exists and holds another key")) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    std::size_t i = 0U;
    for (const char *f : {"fw.pem", "fw.cfg", "fw.pub.pem"}) {
        EXPECT_EQ(kt::read_file(p(f)), before[i++]) << f;
    }
    EXPECT_FALSE(kt::file_exists(p("only.pem")));
    EXPECT_FALSE(kt::file_exists(p("only.pub.pem")));

    r = run({"keygen", "-o", "fw", "--force", "--config", "--pass-file", k().pass_file});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"pubkey", "--key", "fw.cfg"});
    EXPECT_EQ(r.out, text_of(p("fw.pub.pem")));
}

// ---- pubkey ----

TEST_F(KivoimgKeys, PubkeyPemAndDerAreOpensslsBytesForEveryKeyForm)
{
    setenv("KIVO_KEY_PASS", PASS, 1);
    const Bytes pem = kt::read_file(k().pub_pem);
    const Bytes der = kt::read_file(k().pub_der);
    std::string mod;
    ASSERT_EQ(kt::run_shell("openssl rsa -in " + kt::shell_quote(k().key.pem_path) + " -noout -modulus", &mod), 0);
    std::string hex = mod.substr(mod.find('=') + 1, 512);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto &form : k().forms) {
        SCOPED_TRACE(form.first);
        kt::ToolRun r = run({"pubkey", "--key", form.second});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(pem.begin(), pem.end()));
        EXPECT_EQ(r.err, key_line());
        r = run({"pubkey", "--key", form.second, "--format", "der", "-o", "k.der"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(kt::read_file(p("k.der")), der);
        EXPECT_EQ(file_mode(p("k.der")), 0644U);
        std::remove(p("k.der").c_str());
        r = run({"pubkey", "--key", form.second, "--format", "modulus"});
        EXPECT_EQ(r.out, hex + "\n");
    }
}

TEST_F(KivoimgKeys, PubkeyDigestIsTheSha256OfTheFormsBytes)
{
    const Bytes n = k().key.n;
    struct Case {
        const char *format;
        Bytes bytes;
    };
    const Case cases[] = {
        {"pem", kt::read_file(k().pub_pem)},
        {"der", kt::read_file(k().pub_der)},
        {"modulus", n},
        {"c", reversed(n)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        const kt::ToolRun r = pubkey({"--format", c.format, "--digest"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, sha256_hex_of(dir_, c.bytes) + "\n");
        EXPECT_EQ(r.err, key_line());
    }
    EXPECT_EQ(pubkey({"--digest"}).out, sha256_hex_of(dir_, kt::read_file(k().pub_pem)) + "\n");
    // The fingerprint is the digest of the DER.
    EXPECT_EQ(sha256_hex_of(dir_, kt::read_file(k().pub_der)), k().fingerprint);
}

TEST_F(KivoimgKeys, PubkeyCHeaderCompilesAsCAndCxxAndHoldsTheReversedModulus)
{
    kt::ToolRun r = pubkey({"--format", "c", "-o", "key.h"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string h = text_of(p("key.h"));
    EXPECT_TRUE(contains(h, "key: sha256:" + k().fingerprint)) << h;
    EXPECT_TRUE(contains(h, "#ifndef KIVO_AUTH_PARAM_N_H")) << h;
    const std::string unused = "#include \"key.h\"\n#include \"key.h\"\nint main(void) { return 0; }\n";
    const std::string dump = "#include <stdio.h>\n#include \"key.h\"\n#include \"key.h\"\n"
                             "int main(void) {\n"
                             "    unsigned i;\n"
                             "    if (sizeof kivo_auth_param_n != KIVO_AUTH_PARAM_N_LEN || KIVO_AUTH_PARAM_N_E != 65537UL)\n"
                             "        return 1;\n"
                             "    for (i = 0; i < sizeof kivo_auth_param_n; i++)\n"
                             "        printf(\"%02x\", kivo_auth_param_n[i]);\n"
                             "    return 0;\n"
                             "}\n";
    for (const char *cc : {"cc", "c++"}) {
        SCOPED_TRACE(cc);
        const std::string lang = (std::string(cc) == "cc") ? "c" : "c++";
        EXPECT_EQ(compile(cc, lang, unused), 0);
        ASSERT_EQ(compile(cc, lang, dump, "dump"), 0);
        std::string bytes;
        ASSERT_EQ(kt::run_shell(kt::shell_quote(p("dump")), &bytes), 0);
        EXPECT_EQ(bytes, kt::to_hex(reversed(k().key.n)));
    }

    // Names of its own, from --name.
    r = pubkey({"--format", "c", "--name", "fw_root_key", "-o", "key.h", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compile("cc", "c",
                      "#include \"key.h\"\nint main(void) { return (int)(fw_root_key[0] + FW_ROOT_KEY_LEN + "
                      "FW_ROOT_KEY_E) & 1; }\n"),
              0);
    for (const char *bad : {"1key", "fw-key", "int", "class", "", "kéy", "a b"}) {
        SCOPED_TRACE(bad);
        r = pubkey({"--format", "c", "--name", bad});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "C identifier")) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// The header compiles for every name --name accepts, with gcc and g++ in
// their default (GNU) modes and in strict ones; names reserved to the
// compilers, predefined by them (linux, unix in the GNU modes), or main are
// refused: the header would not compile, or would clash with the program.
TEST_F(KivoimgKeys, PubkeyCHeaderNamesAreOnlyThoseThatCompile)
{
    const std::string use = "#include \"key.h\"\nint main(void) { return (int)(SYM[0] & 1); }\n";
    for (const char *name : {"fw_root_key", "k", "Key2", "Linux", "unix_key", "x86_64_key", "module", "final"}) {
        SCOPED_TRACE(name);
        const kt::ToolRun r = pubkey({"--format", "c", "--name", name, "-o", "key.h", "--force"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string src = use;
        src.replace(src.find("SYM"), 3, name);
        for (const char *cc : {"gcc", "gcc -std=c11", "g++", "g++ -std=c++17"}) {
            SCOPED_TRACE(cc);
            EXPECT_EQ(compile(cc, cc[1] == '+' ? "c++" : "c", src), 0);
        }
    }
    for (const char *bad : {"__LINE__", "__STDC__", "__func__", "_Pragma", "__int128", "main", "linux", "unix",
                            "i386", "_key", "a__b"}) {
        SCOPED_TRACE(bad);
        const kt::ToolRun r = pubkey({"--format", "c", "--name", bad, "-o", "bad.h"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "C identifier")) << r.err;
        EXPECT_FALSE(kt::file_exists(p("bad.h")));
    }
}

TEST_F(KivoimgKeys, PubkeyJsonHoldsEveryFigure)
{
    const kt::ToolRun r = pubkey({"--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;   // the fingerprint is in the document
    EXPECT_EQ(pubkey({"--json"}).out, r.out);
    kt::write_text(p("doc.json"), r.out);
    const std::string py =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "print(d['schema'],d['bits'],d['exponent'],d['fingerprint'],d['modulus'],d['device_modulus'],d['der'],"
        "d['der_sha256'],d['modulus_sha256'],d['device_modulus_sha256'],d['pem_sha256'])\n"
        "sys.stdout.write(d['pem'])\n";
    kt::write_text(p("doc.py"), py);
    std::string out;
    ASSERT_EQ(kt::run_shell("python3 " + kt::shell_quote(p("doc.py")) + " " + kt::shell_quote(p("doc.json")), &out), 0);
    const Bytes pem = kt::read_file(k().pub_pem);
    const Bytes der = kt::read_file(k().pub_der);
    const std::string want = "1 2048 65537 " + k().fingerprint + " " + kt::to_hex(k().key.n) + " " +
                             kt::to_hex(reversed(k().key.n)) + " " + kt::to_hex(der) + " " + k().fingerprint + " " +
                             sha256_hex_of(dir_, k().key.n) + " " + sha256_hex_of(dir_, reversed(k().key.n)) + " " +
                             sha256_hex_of(dir_, pem) + "\n" + std::string(pem.begin(), pem.end());
    EXPECT_EQ(out, want);
}

TEST_F(KivoimgKeys, PubkeyRefusalsWriteNothing)
{
    kt::write_text(p("taken"), "x");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {"unknown form", {"--format", "hex"}, "give pem, der, modulus, c or json"},
        {"digest of json", {"--json", "--digest"}, "--digest is not for json"},
        {"json and another form", {"--json", "--format", "der"}, "--json is --format json"},
        {"name without c", {"--name", "k"}, "give --format c"},
        {"existing output", {"-o", "taken"}, "already exists; give --force"},
        {"output is the key", {"-o", k().key.pem_path, "--force"}, "is also an input"},
        {"file names", {"extra"}, "takes no file names"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const kt::ToolRun r = pubkey(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        // A --json run's failure is the error document; others print nothing.
        const bool b_json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
        EXPECT_EQ(r.out.empty(), !b_json) << r.out;
        EXPECT_EQ(contains(r.out, "{\"schema\":1,\"error\":"), b_json) << r.out;
    }
    EXPECT_EQ(text_of(p("taken")), "x");
    const kt::ToolRun r = pubkey({"-o", "taken", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kt::read_file(p("taken")), kt::read_file(k().pub_pem));
}

// ---- the fingerprint line ----

TEST_F(KivoimgKeys, EverySubcommandThatTakesAKeyNamesItsFingerprint)
{
    kt::write_file(p("in.img"), kt::pattern(3000));
    const std::string line = key_line();
    kt::ToolRun r = run({"sign", "--key", k().key.pem_path, "in.img", "out.img", "out.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(line, 0), 0U) << r.out;
    r = run({"verify", "--key", k().key.pub_path, "out.img"});
    EXPECT_EQ(r.out, line + "out.img: signature OK\n");
    r = run({"attach", "--key", k().forms[0].second, "in.img", "out.sig", "again.img", "again.sig"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(line, 0), 0U) << r.out;
    r = run({"key-config", "--key", k().key.pem_path, "-o", "k.cfg"});
    EXPECT_EQ(r.out.rfind(line, 0), 0U) << r.out;
    r = run({"info", "--key", k().key.pub_path, "out.img"});
    EXPECT_TRUE(contains(r.out, line)) << r.out;
    EXPECT_LT(r.out.find(line), r.out.find("result: OK")) << r.out;
    r = run({"info", "--json", "--key", k().key.pub_path, "out.img"});
    EXPECT_TRUE(contains(r.out, "\"fingerprint\":\"" + k().fingerprint + "\"")) << r.out;
    // Without the key, no line.
    r = run({"info", "out.img"});
    EXPECT_FALSE(contains(r.out, "sha256:")) << r.out;
}

// ---- passphrase-protected keys ----

TEST_F(KivoimgKeys, KeysOpensslEncryptedOpenWithTheirPassphraseAndOnlyWithIt)
{
    const std::string in = kt::shell_quote(k().key.pem_path);
    const std::string pass = std::string(" -passout pass:") + kt::shell_quote(PASS) + " -out ";
    struct Case {
        const char *name;
        std::string make;
    };
    const Case cases[] = {
        {"PKCS#8, AES-256, PBKDF2", "openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + in + pass},
        {"PKCS#8, scrypt", "openssl pkcs8 -topk8 -scrypt -in " + in + pass},
        {"PKCS#8, PKCS#5 v1.5", "openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -in " + in + pass},
        {"older PEM, AES-256", "openssl rsa -traditional -aes256 -in " + in + pass},
        {"older PEM, triple DES", "openssl rsa -traditional -des3 -in " + in + pass},
    };
    kt::write_text(p("crlf"), std::string(PASS) + "\r\nsecond line\n");
    kt::write_text(p("wrong"), "correct horse 8\n");
    kt::write_text(p("empty"), "\n");
    const std::string pem = text_of(k().pub_pem);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kt::run_shell(c.make + kt::shell_quote(p("enc.pem")) + " 2>/dev/null"), 0);
        kt::ToolRun r = run({"pubkey", "--key", "enc.pem", "--pass-file", k().pass_file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, pem);
        r = run({"pubkey", "--key", "enc.pem", "--pass-file", "crlf"});
        EXPECT_EQ(r.out, pem) << r.err;
        setenv("KIVO_KEY_PASS", PASS, 1);
        r = run({"pubkey", "--key", "enc.pem"});
        EXPECT_EQ(r.out, pem) << r.err;
        const kt::ToolRun wrong = run({"pubkey", "--key", "enc.pem", "--pass-file", "wrong"});   // the file first
        EXPECT_EQ(wrong.status, 2);
        EXPECT_EQ(wrong.err, "kivoimg: enc.pem: wrong passphrase or damaged key file\n");
        EXPECT_TRUE(wrong.out.empty());
        unsetenv("KIVO_KEY_PASS");
        const kt::ToolRun none = run({"pubkey", "--key", "enc.pem"});
        EXPECT_EQ(none.status, 2);
        EXPECT_TRUE(contains(none.err, "--pass-file") && contains(none.err, "KIVO_KEY_PASS")) << none.err;
        const kt::ToolRun empty = run({"pubkey", "--key", "enc.pem", "--pass-file", "empty"});
        EXPECT_EQ(empty.status, 2);
        EXPECT_TRUE(contains(empty.err, "is empty")) << empty.err;
        for (const kt::ToolRun &x : {r, wrong, none, empty}) {
            EXPECT_FALSE(contains(x.out + x.err, PASS));
        }
    }
}

TEST_F(KivoimgKeys, AnEncryptedKeySignsAndMakesTheSameConfiguration)
{
    const std::string enc = k().forms.back().second;
    kt::write_file(p("in.img"), kt::pattern(3000));
    kt::ToolRun r = run({"sign", "--key", enc, "--pass-file", k().pass_file, "in.img", "out.img", "out.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"verify", "--key", k().pub_pem, "out.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"key-config", "--key", enc, "--pass-file", k().pass_file, "-o", "enc.cfg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kt::read_file(p("enc.cfg")), kt::read_file(k().forms[0].second));
    r = run({"key-config", "--key", enc, "--pass-file", enc, "-o", "x.cfg"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(KivoimgKeys, DamagedOrCostlyEncryptedKeysAreRefused)
{
    // A byte of the encrypted key changed near its end.
    const std::string der = p("enc.der");
    ASSERT_EQ(kt::run_shell("openssl pkcs8 -topk8 -v2 aes-256-cbc -iter 100000 -in " +
                            kt::shell_quote(k().key.pem_path) + " -passout pass:" + kt::shell_quote(PASS) +
                            " -outform DER -out " + kt::shell_quote(der)),
              0);
    Bytes b = kt::read_file(der);
    const auto to_pem = [&](const Bytes &d, const std::string &name) {
        kt::write_file(p("tmp.der"), d);
        ASSERT_EQ(kt::run_shell("openssl base64 -in " + kt::shell_quote(p("tmp.der")) + " -out " +
                                kt::shell_quote(p("tmp.b64"))),
                  0);
        kt::write_text(p(name), "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + text_of(p("tmp.b64")) +
                                    "-----END ENCRYPTED PRIVATE KEY-----\n");
    };
    // One changed byte of the ciphertext decrypts to a well-formed key whose
    // numbers do not belong together: in the modulus, in the last CRT value.
    kt::ToolRun r;
    for (const std::size_t from_end : {b.size() / 2U, std::size_t{40U}}) {
        SCOPED_TRACE(from_end);
        Bytes damaged = b;
        damaged[damaged.size() - from_end] ^= 0x01U;
        to_pem(damaged, "damaged.pem");
        r = run({"pubkey", "--key", "damaged.pem", "--pass-file", k().pass_file});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "kivoimg: damaged.pem: wrong passphrase or damaged key file\n");
        EXPECT_TRUE(r.out.empty());
    }

    // Key derivation beyond the bound: refused before any is done (and
    // before a passphrase is asked for).
    const Bytes iter = {0x02, 0x03, 0x01, 0x86, 0xa0};   // INTEGER 100000
    auto at = std::search(b.begin(), b.end(), iter.begin(), iter.end());
    ASSERT_NE(at, b.end());
    at[2] = 0x7f;
    at[3] = 0xff;
    at[4] = 0xff;   // 8388607 rounds
    to_pem(b, "costly.pem");
    r = run({"pubkey", "--key", "costly.pem"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "rounds of key derivation")) << r.err;

    kt::write_text(p("cut.pem"), "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkqhkiG9w0BBQ0w\n"
                                 "-----END ENCRYPTED PRIVATE KEY-----\n");
    r = run({"pubkey", "--key", "cut.pem", "--pass-file", k().pass_file});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "malformed encrypted private key")) << r.err;
}

}  // namespace
