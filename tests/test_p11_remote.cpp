// One token for many build hosts: kivoimg signs through p11-kit's client
// module with a SoftHSM2 token that `p11-kit server` exports on a Unix
// socket, as a build host does with a key host's socket forwarded by ssh.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_p11_fixture.h"
#include "test_util.h"

namespace {

using kt::Bytes;
using namespace p11t;

const char *const ADDRESS_VAR = "P11_KIT_SERVER_ADDRESS=";

kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

// The first line the server writes: it prints its address once the socket
// listens, so no waiting on the clock is needed. Empty at end of file.
std::string read_line(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1U) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

class P11KitServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        key = new kt::RsaKey();
        make_softhsm_token(*dir, key);
        kt::write_file(dir->path("in.img"), kt::pattern(6000));
        // The server exports the token "fw" alone; the token "spare" stays local.
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            execl(KIVO_P11KIT_PROGRAM, "p11-kit", "server", "-f", "-n", dir->path("p11.sock").c_str(),
                  "--provider", SOFTHSM.c_str(), "pkcs11:token=fw", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out_fd = fds[0];
        const std::string line = read_line(out_fd);
        ASSERT_EQ(line.rfind(ADDRESS_VAR, 0), 0U) << "p11-kit server said: " << line;
        address = line.substr(std::string(ADDRESS_VAR).size());
        address = address.substr(0, address.find(';'));
        ASSERT_EQ(address, "unix:path=" + dir->path("p11.sock"));
    }
    static void TearDownTestSuite()
    {
        // Ended by its process id, never by name: other servers may run.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) {
            close(out_fd);
        }
        delete key;
        delete dir;
    }
    void SetUp() override
    {
        setenv("P11_KIT_SERVER_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("P11_KIT_SERVER_ADDRESS");
        std::remove(dir->path("out.img").c_str());
        std::remove(dir->path("out.sig").c_str());
    }
    static std::vector<std::string> sign_args(const std::string &uri, const char *pin)
    {
        return {"sign", "--key", uri, "--pkcs11-module", KIVO_P11KIT_CLIENT, "--pin-file", pin,
                "in.img", "out.img", "out.sig"};
    }

    static kt::TempDir *dir;
    static kt::RsaKey *key;
    static pid_t pid;
    static int out_fd;
    static std::string address;
};

kt::TempDir *P11KitServer::dir = nullptr;
kt::RsaKey *P11KitServer::key = nullptr;
pid_t P11KitServer::pid = -1;
int P11KitServer::out_fd = -1;
std::string P11KitServer::address;

TEST_F(P11KitServer, SignsThroughTheClientModule)
{
    const std::string uri = "pkcs11:token=fw;object=release-2026";
    kt::ToolRun r = kivoimg(sign_args(uri, "pin"), dir->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes out = kt::read_file(dir->path("out.img"));
    const Bytes sig = kt::read_file(dir->path("out.sig"));
    ASSERT_EQ(sig.size(), 256U);
    ASSERT_GT(out.size(), 256U);
    EXPECT_EQ(Bytes(out.end() - 256, out.end()), sig);
    kt::write_file(dir->path("padded.img"), Bytes(out.begin(), out.end() - 256));
    EXPECT_TRUE(openssl_accepts(*dir, key->pub_path, dir->path("padded.img"), sig.data()));

    // The token's public key, also read through the server, verifies it.
    r = kivoimg({"verify", "--key", uri, "--pkcs11-module", KIVO_P11KIT_CLIENT, "out.img"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(P11KitServer, RefusalsAreTheTokensOwn)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {"wrong PIN", sign_args("pkcs11:token=fw;object=release-2026", "wrong-pin"), "wrong PIN"},
        // What the look-up saw: the module, and where the client looked.
        {"a token the server does not export", sign_args("pkcs11:token=spare", "pin"),
         "tokens seen: \"fw\" (serial "},
        {"the server's address", sign_args("pkcs11:token=spare", "pin"),
         "; module: " KIVO_P11KIT_CLIENT "; P11_KIT_SERVER_ADDRESS is unix:path="},
        {"no server address", sign_args("pkcs11:token=fw;object=release-2026", "pin"),
         "no token matches the key (pkcs11:token=fw;object=release-2026); no tokens seen; module: " KIVO_P11KIT_CLIENT
         "; P11_KIT_SERVER_ADDRESS is not set, so the client reaches no server"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "no server address") {
            unsetenv("P11_KIT_SERVER_ADDRESS");
        }
        const kt::ToolRun r = kivoimg(c.args, dir->dir);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(kt::file_exists(dir->path("out.img")));
        EXPECT_FALSE(kt::file_exists(dir->path("out.sig")));
    }
}

}  // namespace
