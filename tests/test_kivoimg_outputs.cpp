// kivoimg's outputs and the places it runs in: targets that are not regular
// files, symbolic links, long names, read-only places, a standard output that
// fails, and images whose header claims a huge padding; the warnings of its
// configuration reading and the form of its JSON.

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "test_util.h"

namespace {

using kt::Bytes;

#ifdef KIVO_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

const std::string EXAMPLES = std::string(KIVO_SOURCE_DIR) + "/examples";

kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A directory with the demo key, an image and the signed pair that kivoimg
// makes of it (ref.img, ref.sig).
struct Fixture {
    Fixture()
    {
        EXPECT_EQ(kt::run_shell("cp " + kt::shell_quote(EXAMPLES + "/demo_key.pem") + " " +
                                kt::shell_quote(EXAMPLES + "/demo_key.pub.pem") + " " +
                                kt::shell_quote(EXAMPLES + "/kivo_img_prot.cfg") + " " + kt::shell_quote(dir.dir)),
                  0);
        image = kt::pattern(9000, 3, 11);
        kt::write_file(p("in.img"), image);
        padded = image;
        padded.resize(12288, 0);
    }
    std::string p(const std::string &name) const { return dir.path(name); }
    kt::ToolRun sign(const std::string &out, const std::string &sig) const
    {
        return kivoimg({"sign", "--key", "demo_key.pem", "--allow-demo-key", "in.img", out, sig}, dir.dir);
    }
    // OUT is the padded image and SIG, SIG a valid signature of it.
    void expect_pair(const Bytes &out, const Bytes &sig) const
    {
        ASSERT_EQ(sig.size(), 256U);
        Bytes want = padded;
        want.insert(want.end(), sig.begin(), sig.end());
        EXPECT_TRUE(out == want) << "OUT is not the padded image and SIG";
        kt::write_file(p("check.sig"), sig);
        EXPECT_EQ(kivoimg({"verify", "--key", "demo_key.pub.pem", "in.img", "check.sig"}, dir.dir).status, 0);
    }
    kt::TempDir dir;
    Bytes image, padded;
};

bool is_char_device(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Outputs that exist and are not regular files are written through, never
// replaced by a file; a failing one leaves the regular outputs unchanged.
TEST(OddTargets, AreWrittenThroughNotReplaced)
{
    Fixture f;
    // /dev/null as OUT or as SIG.
    for (const bool null_out : {true, false}) {
        SCOPED_TRACE(null_out ? "OUT /dev/null" : "SIG /dev/null");
        const kt::ToolRun r = null_out ? f.sign("/dev/null", "x.sig") : f.sign("x.img", "/dev/null");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(is_char_device("/dev/null"));
        EXPECT_TRUE(kt::file_exists(f.p(null_out ? "x.sig" : "x.img")));
    }
    // A device node of the test's own, where it may make one.
    if (mknod(f.p("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(f.sign("null", "y.sig").status, 0);
        EXPECT_TRUE(is_char_device(f.p("null")));
    }
    // A FIFO with a reader (this test, which opened it first) gets OUT's
    // bytes, and stays a FIFO. The pipe's buffer holds them all.
    ASSERT_EQ(mkfifo(f.p("fifo").c_str(), 0600), 0);
    const int rfd = open(f.p("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rfd, 0);
    const kt::ToolRun fr = f.sign("fifo", "fifo.sig");
    EXPECT_EQ(fr.status, 0) << fr.err;
    Bytes got(20000);
    const ssize_t n = read(rfd, got.data(), got.size());
    close(rfd);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0U);
    f.expect_pair(got, kt::read_file(f.p("fifo.sig")));
    struct stat st;
    ASSERT_EQ(lstat(f.p("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A device that refuses the write: the regular outputs stay as they were.
    if (kt::file_exists("/dev/full")) {
        kt::write_file(f.p("keep.sig"), Bytes(256, 0x5A));
        const kt::ToolRun r = f.sign("/dev/full", "keep.sig");
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "/dev/full: cannot write")) << r.err;
        EXPECT_EQ(kt::read_file(f.p("keep.sig")), Bytes(256, 0x5A));
        EXPECT_TRUE(is_char_device("/dev/full"));
    }
}

// A symbolic link is followed: to a regular file, which is replaced in its
// own directory (the link stays), or to a device, written through; a link in
// a sticky, world-writable directory owned by someone else is refused.
TEST(OddTargets, SymbolicLinksAreFollowed)
{
    Fixture f;
    ASSERT_EQ(mkdir(f.p("real").c_str(), 0755), 0);
    kt::write_file(f.p("real/out.img"), Bytes(10, 1));
    ASSERT_EQ(symlink("real/out.img", f.p("link.img").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", f.p("null.sig").c_str()), 0);
    ASSERT_EQ(symlink("real/new.sig", f.p("dangling.sig").c_str()), 0);
    const kt::ToolRun r = f.sign("link.img", "dangling.sig");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(f.p("link.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(f.p("dangling.sig").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    f.expect_pair(kt::read_file(f.p("real/out.img")), kt::read_file(f.p("real/new.sig")));
    EXPECT_EQ(f.sign("x.img", "null.sig").status, 0);
    ASSERT_EQ(lstat(f.p("null.sig").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The kernel's protected_symlinks rule.
    ASSERT_EQ(mkdir(f.p("shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod(f.p("shared").c_str(), 01777), 0);
    ASSERT_EQ(symlink("../real/victim.img", f.p("shared/theirs.img").c_str()), 0);
    ASSERT_EQ(symlink("../real/mine.img", f.p("shared/mine.img").c_str()), 0);
    if (getuid() == 0) {
        ASSERT_EQ(lchown(f.p("shared/theirs.img").c_str(), 65534, 65534), 0);
        kt::write_file(f.p("real/victim.img"), Bytes(10, 7));
        const kt::ToolRun refused = f.sign("shared/theirs.img", "v.sig");
        EXPECT_EQ(refused.status, 2);
        EXPECT_TRUE(contains(refused.err, "sticky, world-writable")) << refused.err;
        EXPECT_EQ(kt::read_file(f.p("real/victim.img")), Bytes(10, 7));
        EXPECT_FALSE(kt::file_exists(f.p("v.sig")));
    }
    EXPECT_EQ(f.sign("shared/mine.img", "m.sig").status, 0);
    EXPECT_TRUE(kt::file_exists(f.p("real/mine.img")));
}

// The padded image to standard output: with "-" the digest line goes to
// standard error; a link to standard output (what /dev/stdout is) is
// written through, not replaced by a file.
TEST(OddTargets, PaddedImageToStandardOutput)
{
    Fixture f;
    std::string dgst;
    kt::write_file(f.p("padded.ref"), f.padded);
    ASSERT_EQ(kt::run_shell("openssl dgst -sha256 -r " + kt::shell_quote(f.p("padded.ref")), &dgst), 0);
    const kt::ToolRun dash = kivoimg({"digest", "in.img", "--padded", "-"}, f.dir.dir);
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_TRUE(Bytes(dash.out.begin(), dash.out.end()) == f.padded) << "standard output is not the padded image";
    EXPECT_TRUE(contains(dash.err, dgst.substr(0, 64))) << dash.err;

    ASSERT_EQ(symlink("/proc/self/fd/1", f.p("stdout").c_str()), 0);
    const kt::ToolRun link = kivoimg({"digest", "in.img", "--padded", "stdout"}, f.dir.dir);
    EXPECT_EQ(link.status, 0) << link.err;
    EXPECT_TRUE(contains(link.out, std::string(f.padded.begin(), f.padded.begin() + 100))) << "not written through";
    struct stat st;
    ASSERT_EQ(lstat(f.p("stdout").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
}

// Output names up to NAME_MAX bytes work: the temporaries' names do not
// grow from them.
TEST(LongNames, UpToNameMaxWork)
{
    Fixture f;
    const std::string out(255, 'o');
    const std::string sig(254, 's');
    const kt::ToolRun r = f.sign(out, sig + "g");
    ASSERT_EQ(r.status, 0) << r.err;
    f.expect_pair(kt::read_file(f.p(out)), kt::read_file(f.p(sig + "g")));
}

// A command run in a private mount namespace with the given directory made
// read-only; -1 where the test cannot make one (no privilege for it).
int run_read_only(const std::string &ro_dir, const std::string &cmd, std::string *out)
{
    if (kt::run_shell("unshare -m true 2>/dev/null") != 0) {
        return -1;
    }
    return kt::run_shell("unshare -m sh -c " +
                             kt::shell_quote("mount --bind " + kt::shell_quote(ro_dir) + " " + kt::shell_quote(ro_dir) +
                                             " && mount -o remount,ro,bind " + kt::shell_quote(ro_dir) + " && " + cmd) +
                             " 2>&1",
                         out);
}

// A read-only /tmp breaks neither verify nor info (nothing is kept in a
// temporary file); a read-only output directory fails with a clear message
// and changes nothing.
TEST(ReadOnlyPlaces, TmpAndOutputDirectory)
{
    Fixture f;
    ASSERT_EQ(f.sign("ref.img", "ref.sig").status, 0);
    const std::string k = kt::shell_quote(KIVOIMG_PATH);
    const std::string cd = "cd " + kt::shell_quote(f.dir.dir) + " && ";
    std::string out;
    const int rc = run_read_only("/tmp", cd + "TMPDIR=/tmp " + k + " verify --key demo_key.pub.pem in.img ref.sig && " +
                                             "TMPDIR=/tmp " + k + " info in.img --key demo_key.pub.pem",
                                 &out);
    if (rc == -1) {
        GTEST_SKIP() << "no private mount namespace here (unshare -m)";
    }
    EXPECT_EQ(rc, 1) << out;  // info of a plain image: no signature in it
    EXPECT_TRUE(contains(out, "in.img: signature OK")) << out;

    ASSERT_EQ(mkdir(f.p("ro").c_str(), 0755), 0);
    kt::write_file(f.p("ro/old.img"), Bytes(10, 3));
    const int rc2 = run_read_only(f.p("ro"), cd + k + " sign --key demo_key.pem --allow-demo-key in.img ro/old.img ro/new.sig", &out);
    EXPECT_EQ(rc2, 2) << out;
    EXPECT_TRUE(contains(out, "Read-only file system")) << out;
    EXPECT_EQ(kt::read_file(f.p("ro/old.img")), Bytes(10, 3));
    EXPECT_FALSE(kt::file_exists(f.p("ro/new.sig")));
}

// A standard output that cannot be written fails the run (exit 2, a message
// on standard error), whatever its result would have been.
TEST(StandardOutput, AFailedWriteFailsTheRun)
{
    if (!kt::file_exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    Fixture f;
    ASSERT_EQ(f.sign("ref.img", "ref.sig").status, 0);
    // info of a plain image would end with 1 (no signature in it).
    for (const std::string args : {"info in.img", "digest in.img", "verify --key demo_key.pub.pem in.img ref.sig",
                                   "--help"}) {
        SCOPED_TRACE(args);
        std::string err;
        const int rc = kt::run_shell("cd " + kt::shell_quote(f.dir.dir) + " && " + kt::shell_quote(KIVOIMG_PATH) + " " +
                                         args + " 2>&1 >/dev/full",
                                     &err);
        EXPECT_EQ(rc, 2) << err;
        EXPECT_TRUE(contains(err, "standard output")) << err;
    }
}

// A configuration that kivoimg reads: a key given twice with different
// values, a key name longer than the key, a byte order mark each get one
// warning with the line number and the key's name, never a value.
TEST(ConfigurationWarnings, NameLineAndKeyNeverValue)
{
    Fixture f;
    ASSERT_EQ(f.sign("ref.img", "ref.sig").status, 0);
    const Bytes cfg_bytes = kt::read_file(f.p("kivo_img_prot.cfg"));
    const std::string cfg(cfg_bytes.begin(), cfg_bytes.end());
    const std::size_t n_at = cfg.find("AUTH_PARAM_N = 0x");
    const std::string n_line = cfg.substr(n_at, cfg.find('\n', n_at) - n_at + 1);
    const std::size_t d_at = cfg.find("AUTH_PARAM_D = 0x");
    const std::string d_hex = cfg.substr(d_at + 17, 512);
    const struct {
        const char *name;
        std::string text;
        std::string warning;
    } cases[] = {
        {"twice", cfg + "PROT_OPTION = 0x00\n", ": PROT_OPTION is given again with another value"},
        {"longer name", cfg + "AUTH_PARAM_N_OLD" + n_line.substr(12), ": a key name longer than AUTH_PARAM_N"},
        {"byte order mark", "\xEF\xBB\xBF# made on another system\n" + cfg, ":1: the file begins with a byte order mark"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_text(f.p("w.cfg"), c.text);
        const kt::ToolRun r = kivoimg({"verify", "--key", "w.cfg", "in.img", "ref.sig"}, f.dir.dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "w.cfg")) << r.err;
        EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
        // The configuration's warning, and the one that the demo key is public.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_TRUE(contains(r.err, "is the demo key of examples/")) << r.err;
        EXPECT_FALSE(contains(r.err, d_hex.substr(0, 16)) || contains(r.err, "0x")) << r.err;
    }
    // A clean configuration: only the demo key's warning.
    const std::string clean = kivoimg({"verify", "--key", "kivo_img_prot.cfg", "in.img", "ref.sig"}, f.dir.dir).err;
    EXPECT_EQ(clean, "kivoimg: warning: kivo_img_prot.cfg is the demo key of examples/, which is public; a device "
                     "that trusts it trusts anyone\n");
}

// info --json stays valid UTF-8 whatever bytes a file name holds.
TEST(JsonOutput, FileNamesBecomeValidUtf8)
{
    Fixture f;
    const std::string odd = "n\xff\xfe\xc3-\xe2\x82\xac.img";  // invalid bytes, a cut sequence, a euro sign
    kt::write_file(f.p(odd), f.image);
    const kt::ToolRun r = kivoimg({"info", "--json", odd}, f.dir.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    kt::write_text(f.p("info.json"), r.out);
    std::string name;
    ASSERT_EQ(kt::run_shell("python3 -c " +
                                kt::shell_quote("import json,sys; d=json.loads(open(sys.argv[1],'rb').read()"
                                                ".decode('utf-8')); print(d['file'].encode('unicode_escape')"
                                                ".decode())") +
                                " " + kt::shell_quote(f.p("info.json")),
                            &name),
              0)
        << r.out;
    EXPECT_EQ(name, "n\\ufffd\\ufffd\\ufffd-\\u20ac.img\n");
}

// A 608-byte boot image whose header claims a page_size of 0xFFFFF000 is
// padded to almost 4 GiB: info computes sizes only, digest and verify hash
// the padding without holding it, all within a 256 MiB address space.
TEST(HugePadding, ConstantMemoryWhateverTheHeaderClaims)
{
    if (SANITIZED) {
        GTEST_SKIP() << "an address-space limit cannot be set beside the sanitizers' shadow memory";
    }
    Fixture f;
    const Bytes img = kt::boot_image(kt::pattern(608, 1, 7), 0xFFFFF000U);
    kt::write_file(f.p("boot.img"), img);
    kt::write_file(f.p("any.sig"), Bytes(256, 0x42));
    std::string want;
    ASSERT_EQ(kt::run_shell("(cat " + kt::shell_quote(f.p("boot.img")) +
                                "; head -c $((0xFFFFF000 - 608)) /dev/zero) | openssl dgst -sha256 -r",
                            &want),
              0);
    const std::string limit = "ulimit -v 262144 && cd " + kt::shell_quote(f.dir.dir) + " && " +
                              kt::shell_quote(KIVOIMG_PATH) + " ";
    std::string out;
    EXPECT_EQ(kt::run_shell(limit + "info boot.img 2>&1", &out), 0) << out;
    EXPECT_TRUE(contains(out, "4294963200")) << out;
    EXPECT_EQ(kt::run_shell(limit + "digest boot.img 2>&1", &out), 0) << out;
    EXPECT_TRUE(contains(out, want.substr(0, 64))) << out;
    EXPECT_EQ(kt::run_shell(limit + "verify --key demo_key.pub.pem boot.img any.sig 2>&1", &out), 1) << out;
}

// Images are read, hashed and written in pieces: sign, verify (both
// forms), info and digest (to a file and to standard output) of a 96 MiB
// image, and a manifest of three 40 MiB images on two workers, all run
// within a 64 MiB address space, which would not hold one of the images.
TEST(Streaming, MemoryDoesNotGrowWithTheImage)
{
    if (SANITIZED) {
        GTEST_SKIP() << "an address-space limit cannot be set beside the sanitizers' shadow memory";
    }
    Fixture f;
    const std::string q_dir = kt::shell_quote(f.dir.dir);
    // Files with holes: read as zeros, no disk needed for them.
    ASSERT_EQ(kt::run_shell("cd " + q_dir + " && truncate -s 96M big.img && truncate -s 40M m0.img && "
                            "truncate -s 40M m1.img && truncate -s 40M m2.img"),
              0);
    std::string want;
    ASSERT_EQ(kt::run_shell("openssl dgst -sha256 -r " + kt::shell_quote(f.p("big.img")), &want), 0);
    want = want.substr(0, 64);
    kt::write_text(f.p("m.json"), "{\"key\": \"demo_key.pem\", \"images\": ["
                                  "{\"image\": \"m0.img\", \"out\": \"o0.img\", \"sig\": \"s0.sig\"}, "
                                  "{\"image\": \"m1.img\", \"out\": \"o1.img\", \"sig\": \"s1.sig\"}, "
                                  "{\"image\": \"m2.img\", \"out\": \"o2.img\", \"sig\": \"s2.sig\"}]}");
    const std::string limit = "ulimit -v 65536 && cd " + q_dir + " && " + kt::shell_quote(KIVOIMG_PATH) + " ";
    const struct {
        const char *args;
        const char *shows;   // in the output
    } runs[] = {
        {"sign --key demo_key.pem --allow-demo-key big.img o.img o.sig", "wrote o.img"},
        {"verify --key demo_key.pub.pem o.img", "signature OK"},
        {"verify --key demo_key.pub.pem big.img o.sig", "signature OK"},
        {"info big.img", "100663296"},
        {"digest big.img", want.c_str()},
        {"digest --padded p.img big.img", want.c_str()},
        {"digest --padded - big.img | wc -c", "100663296"},
        {"sign --manifest m.json -j 2 --allow-demo-key", "wrote o2.img"},
        {"verify --key demo_key.pub.pem o2.img", "signature OK"},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.args);
        std::string out;
        EXPECT_EQ(kt::run_shell(limit + r.args + " 2>&1", &out), 0) << out;
        EXPECT_TRUE(contains(out, r.shows)) << out;
    }
    std::string p_sum;
    ASSERT_EQ(kt::run_shell("openssl dgst -sha256 -r " + kt::shell_quote(f.p("p.img")), &p_sum), 0);
    EXPECT_EQ(p_sum.substr(0, 64), want);
}

}  // namespace
