// The writer's rules, through every kivoimg subcommand that writes: an output
// is never an input nor another output whatever its spelling; a secret goes
// only into a new regular file; beside --json, standard output is no output.
// Each refused run must leave the directory exactly as it was.

#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_util.h"

namespace {

using kt::contains;

// What a directory holds: each name with its kind and contents (a link's
// target), so that "nothing written" is one comparison.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return files;
    }
    for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        const std::string name = e->d_name;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            files[name] = "link:" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0U);
        } else if (S_ISREG(st.st_mode)) {
            files[name] = "file:" + kt::to_hex(kt::read_file(path));
        } else {
            files[name] = S_ISDIR(st.st_mode) ? "dir" : "other";
        }
    }
    closedir(d);
    return files;
}

// words with {B} (where it stands) replaced by the quoted name b.
std::string with_name(std::string words, const std::string &b)
{
    const std::size_t at = words.find("{B}");
    if (at != std::string::npos) {
        words.replace(at, 3U, kt::shell_quote(b));
    }
    return words;
}

// The manifest of two images whose second OUT is second_out.
void write_manifest(const kt::TempDir &dir, const std::string &first_out, const std::string &second_out)
{
    kt::write_text(dir.path("list.json"), "{\"key\": \"key.pem\", \"images\": [{\"image\": \"in.img\", \"out\": \"" +
                                              first_out + "\", \"sig\": \"s1\"}, {\"image\": \"b.img\", \"out\": \"" +
                                              second_out + "\", \"sig\": \"s2\"}]}");
}

// A shell line in dir with kivoimg's words after it, both streams kept.
struct ShellRun {
    int status;
    std::string out;
};

ShellRun in_dir(const kt::TempDir &dir, const std::string &words, const std::string &redirect = "2>&1")
{
    ShellRun r;
    // timeout: a secret written into a FIFO would wait for a reader forever.
    r.status = kt::run_shell("cd " + kt::shell_quote(dir.dir) + " || exit 1; exec 7<in.img; timeout 60 " +
                                 kt::shell_quote(KIVOIMG_PATH) + " " + words + " " + redirect,
                             &r.out);
    return r;
}

class KivoFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt::write_file(dir.path("in.img"), kt::read_file(std::string(KIVO_SOURCE_DIR) + "/examples/example.img"));
        kt::write_file(dir.path("b.img"), kt::read_file(dir.path("in.img")));
        kt::write_file(dir.path("key.pem"), kt::read_file(kt::shared_key().pem_path));
        ASSERT_EQ(mkdir(dir.path("d").c_str(), 0755), 0);
    }

    // Another name for the file (or place) target: made here, returned as
    // it goes on the command line.
    std::string spelling(const std::string &how, const std::string &target)
    {
        if (how == "same") {
            return target;
        }
        if (how == "dot") {
            return "./" + target;
        }
        if (how == "updown") {
            return "d/../" + target;
        }
        if (how == "symlink") {
            EXPECT_EQ(symlink(("./" + target).c_str(), dir.path("ln").c_str()), 0);
            return "ln";
        }
        if (how == "chain") {
            // A link to a link in another directory, read relative to each one's own.
            EXPECT_EQ(symlink(("../" + target).c_str(), dir.path("d/ln2").c_str()), 0);
            EXPECT_EQ(symlink("d/ln2", dir.path("ln").c_str()), 0);
            return "ln";
        }
        if (how == "hardlink") {
            EXPECT_EQ(link(dir.path(target).c_str(), dir.path("hl").c_str()), 0);
            return "hl";
        }
        // /proc/self/fd/7: in_dir opens in.img as descriptor 7.
        return "/proc/self/fd/7";
    }

    kt::TempDir dir;
};

// Writers whose {B} names an existing input ({T}) in another spelling.
struct InputRow {
    const char *name;
    const char *words;     // {B}: the other spelling
    const char *target;    // the input it spells
};

const InputRow INPUT_ROWS[] = {
    {"sign OUT is the image", "sign --key key.pem in.img {B} o.sig", "in.img"},
    {"sign SIG is the key", "sign --key key.pem in.img o.bin {B}", "key.pem"},
    {"attach OUT is the image", "attach --key key.pem in.img given.sig {B} o.sig", "in.img"},
    {"key-config -o is the key", "key-config --key key.pem -o {B} --force", "key.pem"},
    {"pubkey -o is the key", "pubkey --key key.pem -o {B} --force", "key.pem"},
    {"digest --padded is the image", "digest in.img --padded {B}", "in.img"},
    {"keygen NAME.pem is the pass file", "keygen --force -o n --pass-file {B}", "n.pem"},
    {"manifest out is an image", "sign --manifest list.json", "in.img"},
    {"manifest out is the pass file", "sign --manifest list.json --pass-file pw.txt", "pw.txt"},
    {"sign SIG is the outside program", "sign --signer ./signer.sh --key key.pem in.img o.bin {B}", "signer.sh"},
    {"pubkey -o is the module", "pubkey --key 'pkcs11:token=t;object=k' --pkcs11-module ./mod.so -o {B} --force",
     "mod.so"},
};

TEST_F(KivoFiles, AnOutputIsNeverAnInputInAnySpelling)
{
    for (const InputRow &row : INPUT_ROWS) {
        for (const char *how : {"same", "dot", "updown", "symlink", "chain", "hardlink", "procfd"}) {
            if (std::string(how) == "procfd" && std::string(row.target) != "in.img") {
                continue;   // descriptor 7 is the image
            }
            SCOPED_TRACE(std::string(row.name) + ", " + how);
            kt::TempDir fresh;
            std::swap(dir.dir, fresh.dir);
            SetUp();
            kt::write_text(dir.path("n.pem"), "a passphrase\n");
            kt::write_file(dir.path("given.sig"), kt::Bytes(256, 0x11));
            for (const char *other : {"pw.txt", "signer.sh", "mod.so"}) {
                kt::write_text(dir.path(other), "a file the run reads\n");
            }
            const std::string b = spelling(how, row.target);
            write_manifest(dir, "o1", b);
            const std::string words = with_name(row.words, b);
            const auto before = snapshot(dir.dir);
            const ShellRun r = in_dir(dir, words);
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_TRUE(contains(r.out, "is also an input")) << r.out;
            EXPECT_TRUE(snapshot(dir.dir) == before) << r.out;
            std::swap(dir.dir, fresh.dir);
        }
    }
}

// Writers with two outputs: {A} is o.bin, {B} another spelling of it.
struct TwoOutRow {
    const char *name;
    const char *words;
};

const TwoOutRow TWO_OUT_ROWS[] = {
    {"sign", "sign --key key.pem in.img o.bin {B}"},
    {"attach", "attach --key key.pem in.img given.sig o.bin {B}"},
    {"manifest", "sign --manifest list.json"},
};

TEST_F(KivoFiles, TwoOutputsAreNeverOneFileNewOrExisting)
{
    for (const TwoOutRow &row : TWO_OUT_ROWS) {
        for (const bool b_exists : {false, true}) {
            for (const char *how : {"same", "dot", "updown", "symlink", "chain", "hardlink"}) {
                if (!b_exists && std::string(how) == "hardlink") {
                    continue;
                }
                SCOPED_TRACE(std::string(row.name) + ", " + how + (b_exists ? ", existing" : ", new"));
                kt::TempDir fresh;
                std::swap(dir.dir, fresh.dir);
                SetUp();
                kt::write_file(dir.path("given.sig"), kt::Bytes(256, 0x11));
                if (b_exists) {
                    kt::write_text(dir.path("o.bin"), "previous\n");
                }
                const std::string b = spelling(how, "o.bin");
                write_manifest(dir, "o.bin", b);
                const std::string words = with_name(row.words, b);
                const auto before = snapshot(dir.dir);
                const ShellRun r = in_dir(dir, words);
                EXPECT_EQ(r.status, 2) << r.out;
                EXPECT_TRUE(contains(r.out, "named for two outputs")) << r.out;
                EXPECT_TRUE(snapshot(dir.dir) == before) << r.out;
                std::swap(dir.dir, fresh.dir);
            }
        }
    }
}

// A secret never goes into a file someone else may read it from: a FIFO, a
// device, or a link to one, --force or not. Public outputs still write through.
TEST_F(KivoFiles, SecretsGoOnlyIntoNewRegularFiles)
{
    ASSERT_EQ(mkfifo(dir.path("ff").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo(dir.path("n.pem").c_str(), 0666), 0);
    ASSERT_EQ(symlink("ff", dir.path("to_ff").c_str()), 0);
    kt::write_text(dir.path("wrong.txt"), "not the passphrase\n");
    ASSERT_EQ(kt::run_shell("openssl pkey -in " + kt::shell_quote(dir.path("key.pem")) +
                            " -aes256 -passout pass:right -out " + kt::shell_quote(dir.path("enc.pem"))),
              0);
    struct Row {
        const char *words;
        const char *what;
    };
    const Row rows[] = {
        {"key-config --key key.pem -o ff --force", "is a FIFO"},
        {"key-config --key key.pem -o ff", "is a FIFO"},
        {"key-config --key key.pem -o to_ff --force", "is a FIFO"},
        {"key-config --key key.pem -o /dev/null --force", "is a device"},
        // Refused before the key is read: a passphrase that cannot open it is never tried.
        {"key-config --key enc.pem --pass-file wrong.txt -o ff --force", "is a FIFO"},
        {"key-config --key enc.pem -o to_ff", "is a FIFO"},
        {"keygen -o n --force", "is a FIFO"},
        {"keygen -o n", "is a FIFO"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.words);
        const auto before = snapshot(dir.dir);
        const ShellRun r = in_dir(dir, row.words);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(contains(r.out, row.what)) << r.out;
        EXPECT_TRUE(contains(r.out, "written only as a new regular file")) << r.out;
        EXPECT_FALSE(contains(r.out, "mode 0600")) << r.out;
        EXPECT_TRUE(snapshot(dir.dir) == before) << r.out;
    }
    // The public key still goes through a FIFO to its reader.
    const ShellRun pub = in_dir(dir, "pubkey --key key.pem -o ff --force & cat ff > got.pem; wait $!");
    EXPECT_EQ(pub.status, 0) << pub.out;
    const kt::Bytes got = kt::read_file(dir.path("got.pem"));
    EXPECT_EQ(std::string(got.begin(), got.end()).rfind("-----BEGIN PUBLIC KEY-----", 0), 0U);
}

// Beside --json, the file open as standard output is no output, by any of
// its names; /dev/null excepted, and without --json it is an output as before.
TEST_F(KivoFiles, StandardOutputIsNoOutputBesideJson)
{
    struct Row {
        const char *words;
        const char *redirect;
        int status;
    };
    const Row rows[] = {
        {"sign --json --key key.pem in.img /dev/stdout o.sig", "> cap.txt", 2},
        {"sign --json --key key.pem in.img o.bin /proc/self/fd/1", "> cap.txt", 2},
        {"key-config --json --key key.pem -o /dev/stdout --force", "> cap.txt", 2},
        {"key-config --json --key key.pem -o cap.txt --force", "> cap.txt", 2},
        {"pubkey --json --key key.pem -o capl --force", "> cap.txt", 2},
        {"digest --json in.img --padded -", "> cap.txt", 2},
        {"digest --json in.img --padded /dev/fd/1", "> cap.txt", 2},
        {"sign --json --key key.pem in.img /dev/null o.sig", "> /dev/null", 0},
        {"sign --key key.pem in.img /dev/stdout o.sig", "> cap.txt", 0},
    };
    ASSERT_EQ(symlink("cap.txt", dir.path("capl").c_str()), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.words);
        unlink(dir.path("o.sig").c_str());
        const ShellRun r = in_dir(dir, row.words, std::string(row.redirect) + " 2>err.txt");
        EXPECT_EQ(r.status, row.status) << kt::to_hex(kt::read_file(dir.path("err.txt")));
        if (row.status == 2) {
            const kt::Bytes cap = kt::read_file(dir.path("cap.txt"));
            const std::string doc(cap.begin(), cap.end());
            EXPECT_EQ(doc.rfind("{\"schema\":1,\"error\":", 0), 0U) << doc;
            EXPECT_TRUE(contains(doc, "\"exit\":2}\n")) << doc;
            EXPECT_EQ(doc.find('\n'), doc.size() - 1U) << doc;
            EXPECT_FALSE(kt::file_exists(dir.path("o.sig")));
        }
    }
    // --help stays the usage text, also with --json.
    const ShellRun help = in_dir(dir, "verify --help --json");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: kivoimg verify", 0), 0U) << help.out;
}

// "--padded -" is standard output, not a file named "-": an image of that
// name is read like any other. Standard output is refused only when it is
// the image itself (the shell appending to it), which is then left as it was.
TEST_F(KivoFiles, PaddedToStandardOutputIsNeverTheImage)
{
    const kt::Bytes image = kt::read_file(dir.path("in.img"));
    const std::size_t padded_size = 8192U;   // example.img's 5000 bytes, padded to 4 KiB
    kt::write_file(dir.path("-"), image);
    struct Row {
        const char *words;
        const char *redirect;
        int status;
        const char *image;
    };
    const Row rows[] = {
        {"digest --padded - -", "> cap.txt 2>err.txt", 0, "-"},
        {"digest --padded - in.img", "> cap.txt 2>err.txt", 0, "in.img"},
        {"digest --padded - in.img", ">> in.img 2>err.txt", 2, "in.img"},
        {"digest --padded - ./-", ">> ./- 2>err.txt", 2, "-"},
        {"digest --padded - in.img", "2>err.txt 1<>in.img", 2, "in.img"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.words) + " " + row.redirect);
        unlink(dir.path("cap.txt").c_str());
        const ShellRun r = in_dir(dir, row.words, row.redirect);
        const kt::Bytes err = kt::read_file(dir.path("err.txt"));
        const std::string err_text(err.begin(), err.end());
        EXPECT_EQ(r.status, row.status) << err_text;
        EXPECT_TRUE(kt::read_file(dir.path(row.image)) == image);
        if (row.status == 0) {
            const kt::Bytes cap = kt::read_file(dir.path("cap.txt"));
            ASSERT_EQ(cap.size(), padded_size);
            EXPECT_TRUE(kt::Bytes(cap.begin(), cap.begin() + static_cast<long>(image.size())) == image);
        } else {
            EXPECT_TRUE(contains(err_text, "standard output is also an input")) << err_text;
        }
    }
}

// /proc/self/fd/N names one of the run's own descriptors: one the run was
// not given open becomes its temporary or an input by the time it writes,
// and one without a name would leave a "(deleted)" file. Refused, nothing
// written; a descriptor given open to a named file still takes the output.
// (The rows close the descriptors they name: the test's own may be open.)
TEST_F(KivoFiles, DescriptorNamesOnlyOfFilesGivenOpen)
{
    struct Row {
        const char *before;   // shell words before kivoimg
        const char *words;
        int status;
    };
    const Row rows[] = {
        {"exec 3>&-;", "sign --key key.pem in.img o.bin /proc/self/fd/3", 2},
        {"exec 4>&-;", "sign --key key.pem in.img /dev/fd/4 o.sig", 2},
        {"exec 3>&-;", "attach --key key.pem in.img given.sig o.bin /proc/self/fd/3", 2},
        {"exec >&-;", "sign --key key.pem in.img o.bin /dev/stdout", 2},
        {"exec 8>gone.sig; rm gone.sig;", "sign --key key.pem in.img o.bin /proc/self/fd/8", 2},
        {"exec 8>given.out;", "sign --key key.pem in.img o.bin /proc/self/fd/8", 0},
    };
    kt::write_file(dir.path("given.sig"), kt::Bytes(256, 0x11));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.words);
        unlink(dir.path("o.bin").c_str());
        unlink(dir.path("given.out").c_str());
        write_manifest(dir, "o1", "/proc/self/fd/3");
        const auto before = snapshot(dir.dir);
        std::string out;
        const int status = kt::run_shell("cd " + kt::shell_quote(dir.dir) + " || exit 1; " + row.before + " " +
                                             kt::shell_quote(KIVOIMG_PATH) + " " + row.words + " 2>err.txt",
                                         &out);
        const kt::Bytes err = kt::read_file(dir.path("err.txt"));
        unlink(dir.path("err.txt").c_str());
        EXPECT_EQ(status, row.status) << std::string(err.begin(), err.end());
        if (row.status == 2) {
            EXPECT_TRUE(contains(std::string(err.begin(), err.end()), "names no file this run was given open"))
                << std::string(err.begin(), err.end());
            EXPECT_TRUE(snapshot(dir.dir) == before);
        } else {
            EXPECT_EQ(kt::read_file(dir.path("given.out")).size(), 256U);
        }
    }
    const ShellRun m = in_dir(dir, "sign --manifest list.json 3>&-");
    EXPECT_EQ(m.status, 2) << m.out;
    EXPECT_TRUE(contains(m.out, "names no file this run was given open")) << m.out;
}

}  // namespace
