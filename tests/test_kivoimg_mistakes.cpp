// The everyday mistakes with kivoimg, each with the message that names it,
// its exit status and the files it leaves; then the image map of info and
// the payload check of compare on every kind of image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

#include "test_util.h"

namespace {

using kt::Bytes;
using kt::contains;

// Runs the kivoimg program as a child process in a temporary directory and judges it by exit
// status, printed text and the files it leaves. The set-up builds one family of files from a
// single 5000-byte pattern: the image, a copy with one flipped bit, a signed output, a bare
// signature over the unpadded bytes, an option-0 output and a manifest. GoogleTest builds a new
// fixture for each test, so files left by one test are not there for the next. Within a test the
// directory is shared, so leftovers from an earlier step stay visible unless removed.
class Mistakes : public ::testing::Test {
protected:
    // The order matters: in.img must exist before the three commands that read it, and signed.img
    // before a manifest naming it is used. A failed ASSERT here makes GoogleTest skip the test
    // body, so no test runs on half-built inputs.
    void SetUp() override
    {
        key_ = kt::shared_key();
        other_ = kt::demo_key();
        kt::write_file(p("in.img"), kt::pattern(5000));
        Bytes changed = kt::pattern(5000);
        // One flipped bit at 4321 (0x10e1) keeps the length at 5000, so only the content tells the
        // two images apart. The compare tests expect this exact offset, so change both together.
        changed[4321] ^= 1;
        kt::write_file(p("changed.img"), changed);
        ASSERT_EQ(run({"sign", "--key", key_.pem_path, "in.img", "signed.img", "signed.sig"}).status, 0);
        // The classic outside-signing mistake: openssl dgst over the file as it is.
        ASSERT_EQ(kt::run_shell("cd " + kt::shell_quote(dir_.dir) +
                                " && openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                                "-sign " + kt::shell_quote(key_.pem_path) + " -out dgst.sig in.img"),
                  0);
        // An option-0 output of the same image.
        kt::write_text(p("plain.cfg"), "IMG_VER = 0x0100\nPROT_OPTION = 0x00\n");
        // This output comes from the other program, through run_tool, and starts with a 576-byte
        // header. It lets the tests check that kivoimg recognises a file it did not write.
        ASSERT_EQ(kt::run_tool({"plain.cfg", "in.img", "plain.img", "plain.sig"}, dir_.dir).status, 0);
        // The first entry is a good image and the second is already signed. That order shows
        // whether a refusal of the second also holds back the outputs of the first.
        kt::write_text(p("signed.json"), "{\"key\": \"" + key_.pem_path +
                                             "\", \"images\": [{\"image\": \"in.img\", \"out\": \"m1.img\", \"sig\": "
                                             "\"m1.sig\"}, {\"image\": \"signed.img\", \"out\": \"m2.img\", \"sig\": "
                                             "\"m2.sig\"}]}");
        ASSERT_EQ(mkdir(p("adir").c_str(), 0700), 0);
    }

    std::string p(const std::string &name) const { return dir_.path(name); }
    // The working directory is the temporary one, so the tests can pass bare names such as in.img
    // and the messages repeat them without a path. Key paths are handed over as the key object
    // gives them.
    kt::ToolRun run(const std::vector<std::string> &args) const
    {
        return kt::run_program(KIVOIMG_PATH, args, dir_.dir);
    }

    kt::TempDir dir_;
    kt::RsaKey key_;
    // The demo key stands for "somebody else's key". Using it adds a warning line to standard
    // error, which the line counts below must allow for.
    kt::RsaKey other_;
};

// One mistake: what was run, its status, the words that name it, the
// document's reason_code for a check, and the outputs it must not leave.
struct Mistake {
    const char *name;
    std::vector<std::string> args;
    const char *env;        // KIVO_KEY_PASS for the run ("" set but empty), or null
    // In the table, verify and attach give 1 when the signature does not fit the image; a refused
    // sign or keygen and a malformed command line give 2.
    int status;
    const char *message;    // '|' between alternatives
    const char *code;       // null: not a check
    // Names are relative to the test's directory. Cases share o.img and o.sig, so one that wrongly
    // leaves them makes later cases that list them fail too; look at the first failure.
    std::vector<std::string> no_files;
};

// Each row is run once for its text, and rows with a reason code a second time with --json, so the
// message and the machine-readable reason are held to the same verdict.
TEST_F(Mistakes, EachIsNamedWithWhatToRunInstead)
{
    const std::string k = key_.pem_path;
    const std::vector<std::string> outs = {"o.img", "o.sig"};
    const std::vector<Mistake> cases = {
        // Which of the two failures: another key's signature, or this key's over other bytes.
        {"verify with another key", {"verify", "--key", other_.pub_path, "in.img", "signed.sig"}, nullptr, 1,
         "does not verify with this key (key sha256:", "wrong_key", {}},
        {"verify a changed image", {"verify", "--key", k, "changed.img", "signed.sig"}, nullptr, 1,
         "it was made by this key (key sha256:", "image_changed", {}},
        {"verify an unsigned image as signed", {"verify", "--key", k, "in.img"}, nullptr, 1,
         "does not end with a signature: its 5000 bytes", "not_signed", {}},
        {"verify a signed image with its signature", {"verify", "--key", k, "signed.img", "signed.sig"}, nullptr, 1,
         "signed.img: already ends with this signature: it is a signed output, not an image to pad and check; check it alone: "
         "kivoimg verify --key KEY signed.img",
         "already_signed", {}},
        {"attach to a signed image its signature", {"attach", "--key", k, "signed.img", "signed.sig", "o.img", "o.sig"},
         nullptr, 1, "nothing to attach", nullptr, outs},
        {"verify a signature over the unpadded file", {"verify", "--key", k, "in.img", "dgst.sig"}, nullptr, 1,
         "it signs the bytes of in.img as they are, not the padded image", "unpadded_signature", {}},
        {"attach a signature over the unpadded file", {"attach", "--key", k, "in.img", "dgst.sig", "o.img", "o.sig"},
         nullptr, 1, "sign the digest that kivoimg digest in.img prints", nullptr, outs},
        {"verify --raw of a signature over the padded image", {"verify", "--key", k, "--raw", "in.img", "signed.sig"},
         nullptr, 1, "check it without --raw: kivoimg verify --key KEY in.img SIG", "padded_signature", {}},
        {"sign a signed image", {"sign", "--key", k, "signed.img", "o.img", "o.sig"}, nullptr, 2,
         "already ends with a signature by this key (it is a signed output); sign the image it was made from, or "
         "give --force",
         nullptr, outs},
        {"attach to a signed image", {"attach", "--key", k, "signed.img", "signed.sig", "o.img", "o.sig"}, nullptr, 1,
         "signed.sig: signed.img already ends with this signature", nullptr, outs},
        {"sign an option-0 output", {"sign", "--key", k, "plain.img", "o.img", "o.sig"}, nullptr, 2,
         "plain.img: is an option-0 output (it begins with the 576-byte protected header)", nullptr, outs},
        {"a manifest with a signed image", {"sign", "--manifest", "signed.json"}, nullptr, 2,
         "signed.img: already ends with a signature by this key", nullptr, {"m1.img", "m1.sig", "m2.img", "m2.sig"}},
        // The shell cut the URI at ';': the files went with the rest of the line.
        {"a URI cut at ';'", {"sign", "--key", "pkcs11:token=fw"}, nullptr, 2,
         "wrong number of files; the URI pkcs11:token=fw names no object= or id=; if it was cut, quote the PKCS#11 "
         "URI",
         nullptr, {}},
        {"a URI among the files", {"verify", "pkcs11:token=fw;object=k", "in.img"}, nullptr, 2,
         "--key KEY is required; pkcs11:token=fw;object=k is a PKCS#11 URI among the file names: give it with --key",
         nullptr, {}},
        {"an empty KIVO_KEY_PASS for a new key", {"keygen", "-o", "new"}, "", 2,
         "KIVO_KEY_PASS is set but empty; nothing written", nullptr,
         {"new.pem", "new.cfg", "new.pub.pem"}},
        {"a directory as the pass file", {"keygen", "-o", "new", "--pass-file", "adir"}, nullptr, 2,
         "cannot read the passphrase file (adir): Is a directory", nullptr, {"new.pem", "new.cfg", "new.pub.pem"}},
    };
    // The loop body uses EXPECT and not ASSERT, so a failing case neither hides the cases after it
    // nor skips the clean-up of the environment at the end.
    for (const Mistake &c : cases) {
        SCOPED_TRACE(c.name);
        // The variable must be set before the run for the child to inherit it. Null leaves the
        // environment alone, while an empty string creates a variable with no content, which is a
        // different mistake.
        if (c.env != nullptr) {
            setenv("KIVO_KEY_PASS", c.env, 1);
        }
        const kt::ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(kt::contains_any(r.err, c.message)) << r.err;
        // One line says why; the other key, the demo key, adds its warning.
        const bool b_demo = std::find(c.args.begin(), c.args.end(), other_.pub_path) != c.args.end();
        // Counting newlines catches a second, redundant explanation that a text search would miss.
        // Only the first case passes the demo key's public file, so it expects 2 lines and the
        // others 1.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), b_demo ? 2 : 1) << r.err;
        EXPECT_EQ(kt::contains(r.err, "kivoimg: warning: "), b_demo) << r.err;
        for (const std::string &f : c.no_files) {
            EXPECT_FALSE(kt::file_exists(p(f))) << f;
        }
        if (c.code != nullptr) {
            // A failed check prints the key line, as a good one does.
            EXPECT_EQ(r.out.rfind("key: sha256:", 0), 0U) << r.out;
            std::vector<std::string> args = c.args;
            args.push_back("--json");
            // The rerun is possible because the rows with a code are all verify commands, which
            // name no output files. The status must not depend on the output format.
            const kt::ToolRun j = run(args);
            EXPECT_EQ(j.status, c.status);
            EXPECT_TRUE(kt::has_reason_code(j.out, c.code)) << j.out;
        }
        // Without this the empty passphrase would still be set for the next case, which gives
        // --pass-file and expects the message about the directory.
        unsetenv("KIVO_KEY_PASS");
    }
}

// The same inputs that are refused above must go through with --force, while a signature that does
// not fit must still fail.
TEST_F(Mistakes, ForceOverridesOnlyTheRefusalsOfSignedAndOption0Outputs)
{
    const std::string k = key_.pem_path;
    for (const char *image : {"signed.img", "plain.img"}) {
        SCOPED_TRACE(image);
        const kt::ToolRun r = run({"sign", "--force", "--key", k, image, "o.img", "o.sig"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(run({"verify", "--key", k, "o.img"}).status, 0);
        // Both rounds write the same names. Removing them means that the verify of the second
        // round can only succeed on a file which that round wrote.
        std::remove(p("o.img").c_str());
        std::remove(p("o.sig").c_str());
    }
    // Another key's signed output is an image like any other.
    EXPECT_EQ(run({"sign", "--key", other_.pem_path, "--allow-demo-key", "signed.img", "o.img", "o.sig"}).status, 0);
    // This is the manifest that gives status 2 without --force. m2.img is the output of its
    // already signed entry, so its presence shows that the override reaches entries of a manifest
    // too.
    ASSERT_EQ(run({"sign", "--force", "--manifest", "signed.json"}).status, 0);
    EXPECT_TRUE(kt::file_exists(p("m2.img")));
    // --force does not make a failed check pass.
    EXPECT_EQ(run({"attach", "--force", "--key", k, "in.img", "dgst.sig", "a.img", "a.sig"}).status, 1);
    // The name a.img is used nowhere else; o.img would not do, as the demo-key signing above has
    // left one behind.
    EXPECT_FALSE(kt::file_exists(p("a.img")));
}

// The map and the payload of each kind of image, as an input, signed and as
// an option-0 output.
TEST_F(Mistakes, InfoMapsAndCompareMatchesEveryKind)
{
    struct Kind {
        const char *name;
        Bytes data;
        std::vector<std::string> regions;   // text lines of the region table, in order
    };
    // The boot sizes follow from its 2048-byte page: the 1000-byte kernel at 0x800 ends at 0xbe8,
    // so the ramdisk starts on the next page, 0x1000, and its 800 bytes end at 0x1320. The
    // remaining 104 bytes reach 5000 (0x1388), and 0x478 of padding fills up to 6144, three pages.
    // The raw image goes to 8192 instead, a multiple of 4096. In the dtbo, 0x20 + 0x40 + 0xfa0 is
    // the 0x1000 given to its header, so the last 0x388 bytes are left out.
    const std::vector<Kind> kinds = {
        {"boot", kt::boot_image(kt::pattern(5000), 2048, {1000, 0x10008000, 800, 0x11000000, 0, 0, 0x100}),
         {"  0x0        0x800      boot header", "  0x800      0x3e8      kernel", "  0x1000     0x320      ramdisk",
          "  0x1320     0x68       rest of the image", "  0x1388     0x478      padding"}},
        {"dtbo", kt::dtbo_image(kt::pattern(5000), {0x1000, 32, 32, 2, 32, 4096, 0}),
         {"  0x0        0x20       dtbo header", "  0x20       0x40       dt entries", "  0x60       0xfa0      rest of the image",
          "  0x1000     0x388      not taken"}},
        {"loader", kt::loader_image(kt::pattern(3000), 1000),
         {"  0x0        0x200      loader header", "  0x200      0x3e8      loader data", "  0x5e8      0xa18      padding"}},
        {"raw", kt::pattern(5000), {"  0x0        0x1388     image", "  0x1388     0xc78      padding"}},
    };
    const std::string k = key_.pem_path;
    for (const Kind &c : kinds) {
        SCOPED_TRACE(c.name);
        kt::write_file(p("x.img"), c.data);
        const kt::ToolRun i = run({"info", "x.img"});
        ASSERT_EQ(i.status, 0) << i.err;
        EXPECT_TRUE(contains(i.out, "form: input (")) << i.out;
        // Each search starts where the previous line was found, which enforces the order of the
        // table. After a miss the position is npos, so the following lines are reported as missing
        // too.
        std::size_t at = 0;
        for (const std::string &line : c.regions) {
            at = i.out.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << i.out;
        }
        // The first 64 characters are the SHA-256 in hexadecimal. The input, signed and option-0
        // forms must all report this one value, since the payload is the same whatever is wrapped
        // around it.
        const std::string digest = run({"digest", "x.img"}).out.substr(0, 64);
        EXPECT_TRUE(contains(i.out, "payload_digest: " + digest)) << i.out;

        ASSERT_EQ(run({"sign", "--key", k, "x.img", "x.signed", "x.sig"}).status, 0);
        // PSS signatures are salted at random, so signing the same image twice gives two different
        // signatures. The compare of x.signed with y.signed below depends on that.
        ASSERT_EQ(run({"sign", "--key", k, "x.img", "y.signed", "y.sig"}).status, 0);
        ASSERT_EQ(kt::run_tool({"plain.cfg", "x.img", "x.plain", "x.psig"}, dir_.dir).status, 0);
        const kt::ToolRun s = run({"info", "--key", k, "x.signed"});
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(contains(s.out, "form: signed (")) << s.out;
        EXPECT_TRUE(contains(s.out, "payload_digest: " + digest)) << s.out;
        EXPECT_TRUE(contains(s.out, "signature            verifies with the key given")) << s.out;
        // Only a boot or raw image loses its end when signed; the other kinds' headers keep it.
        const bool b_end_lost = std::string(c.name) == "boot" || std::string(c.name) == "raw";
        // The dtbo header carries its total size and the loader header its data length, so the end
        // can be worked out again after padding. A boot header knows its parts but not the 104
        // bytes that follow them here.
        EXPECT_EQ(contains(s.out, "a signed file does not say where the image ended"), b_end_lost) << s.out;
        // Without a key the last 256 bytes cannot be told from ordinary image data, so info may
        // only say that they could be a signature.
        EXPECT_TRUE(contains(run({"info", "x.signed"}).out, "may end with a 256-byte signature; give --key to check it"));
        const kt::ToolRun o = run({"info", "x.plain"});
        EXPECT_TRUE(contains(o.out, "form: option-0 (")) << o.out;
        EXPECT_TRUE(contains(o.out, "payload_digest: " + digest)) << o.out;
        // 0x240 is 576, the size of the option-0 header, so this is the region that begins right
        // behind it.
        EXPECT_TRUE(contains(o.out, "  0x240      ")) << o.out;

        struct Pair {
            const char *a, *b;
            int status;
            const char *result;
        };
        // A missing signature counts as a different one, hence the result for x.img against
        // x.signed. In the raw round x.img equals in.img, so the last pair differs in a single
        // bit; in the other rounds the images differ in kind as well.
        for (const Pair &q : {Pair{"x.img", "x.signed", 0, "same image, different signature"},
                              Pair{"x.signed", "y.signed", 0, "same image, different signature"},
                              Pair{"x.signed", "x.signed", 0, "same image and signature"},
                              Pair{"x.plain", "x.signed", 0, "same image, different signature"},
                              Pair{"x.img", "changed.img", 1, "different images"}}) {
            SCOPED_TRACE(std::string(q.a) + " " + q.b);
            const kt::ToolRun r = run({"compare", "--key", k, q.a, q.b});
            EXPECT_EQ(r.status, q.status) << r.err;
            // The newline closes the match, so a result with further words after the expected ones
            // does not pass.
            EXPECT_TRUE(contains(r.out, std::string("result: ") + q.result + "\n")) << r.out;
        }
    }
}

TEST_F(Mistakes, CompareNamesTheFirstDifferenceAndInfoJsonKeepsNumbers)
{
    // No key is given, yet the payloads must still be compared: the difference found is the bit
    // flipped in the set-up, not the padding or signature that only signed.img has.
    const kt::ToolRun r = run({"compare", "signed.img", "changed.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "first_difference: 0x10e1 (offset in the payloads)")) << r.out;
    const kt::ToolRun j = run({"compare", "--json", "signed.img", "changed.img"});
    EXPECT_EQ(j.status, 1);
    // The same offset as above: 0x10e1 in the text is 4321 here, as the document carries plain
    // decimal numbers.
    EXPECT_TRUE(contains(j.out, "\"same_payload\":false,\"first_difference\":4321,")) << j.out;
    EXPECT_TRUE(contains(j.out, "\"form\":\"maybe-signed\"")) << j.out;
    // A payload that is a prefix of the other differs where the shorter ends.
    kt::write_file(p("long.img"), kt::pattern(9000));
    EXPECT_TRUE(contains(run({"compare", "in.img", "long.img"}).out, "first_difference: 0x1388 ")) ;
    // Status 2 for a missing argument or an unreadable file stays apart from 1, which means that
    // the images were compared and differ.
    EXPECT_EQ(run({"compare", "in.img"}).status, 2);
    const kt::ToolRun missing = run({"compare", "--key", key_.pem_path, "in.img", "absent.img"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "kivoimg: absent.img: cannot read an image: No such file or directory\n");

    const kt::ToolRun i = run({"info", "--json", "--key", key_.pem_path, "signed.img"});
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_TRUE(contains(i.out, "\"form\":\"signed\"")) << i.out;
    // The image region covers the padded size: 5000 bytes rounded up to 8192, with the 256-byte
    // signature directly behind.
    EXPECT_TRUE(contains(i.out, "\"regions\":[{\"name\":\"image\",\"offset\":0,\"size\":8192,")) << i.out;
    EXPECT_TRUE(contains(i.out, "{\"name\":\"signature\",\"offset\":8192,\"size\":256,")) << i.out;
    // Android addresses in hexadecimal for people, numbers in the document.
    kt::write_file(p("boot.img"), kt::boot_image(kt::pattern(5000), 2048, {1000, 0x10008000, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(contains(run({"info", "boot.img"}).out, "  kernel_addr: 0x10008000\n"));
    EXPECT_TRUE(contains(run({"info", "--json", "boot.img"}).out, "\"kernel_addr\":268468224"));
    // Header version 2 adds the DTB, after the other parts on its own page.
    Bytes v2 = kt::boot_image(kt::pattern(16384), 2048, {3000, 0x10008000, 1000, 0x11000000, 0, 0, 0x100});
    // In the Android boot header, offset 40 holds the version, 1632 the recovery DTBO size and
    // 1648 the DTB size. The recovery size is set to zero because such a part would lie before the
    // DTB and move it.
    kt::put_le32(v2, 40, 2);
    kt::put_le32(v2, 1632, 0);
    kt::put_le32(v2, 1648, 2500);
    kt::write_file(p("boot2.img"), v2);
    const kt::ToolRun m = run({"info", "boot2.img"});
    // With 2048-byte pages the 3000-byte kernel takes two, from 0x800 to 0x1800. The 1000-byte
    // ramdisk takes one more, which puts the 2500-byte (0x9c4) DTB at 0x2000.
    EXPECT_TRUE(contains(m.out, "  0x1800     0x3e8      ramdisk")) << m.out;
    EXPECT_TRUE(contains(m.out, "  0x2000     0x9c4      dtb")) << m.out;
}

}  // namespace
