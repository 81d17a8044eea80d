// The outside signer: one run of the user's program over a digest, bounded in time.
#include "kivoimg/sign/kivoimg_outside.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/sign/kivoimg_rmtree.h"
#include "crypto/rsa_pss.h"
#include "kivoimg/ground/kivoimg_signals.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "prot/KivoImgProt.h"

extern char **environ;

namespace {

// Names kept from PROGRAM: the secrets of kivoimg's other key sources, and
// the names kivoimg sets itself.
const char *const DROPPED_ENV[] = {"KIVO_KEY_PASS", "KIVO_PKCS11_PIN", "KIVO_DIGEST", "KIVO_DIGEST_FILE",
                                   "KIVO_SIGNATURE_FILE"};
const char *const DIGEST_NAME = "digest";
const char *const SIGNATURE_NAME = "signature";
const char *const DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
// Signals that end kivoimg by default and can be caught: the run's
// directory goes before kivoimg does.
const int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
constexpr std::size_t N_CLEANUP = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];
// Waiting without a pidfd: how often the child is looked at.
constexpr long POLL_STEP_NS = 5000000L;
constexpr int MS_PER_S = 1000;
// The limits PROGRAM gets back: those kivoimg changes for itself (no core
// dumps of its secrets; room for a manifest's outputs).
const int KEPT_LIMITS[] = {RLIMIT_CORE, RLIMIT_NOFILE};
constexpr std::size_t N_LIMITS = sizeof KEPT_LIMITS / sizeof KEPT_LIMITS[0];

rlimit g_start_limits[N_LIMITS];
bool g_limits_kept = false;

// What a signal handler removes: fixed buffers, as the handler may not
// allocate. Armed only while one run's directory exists.
struct Cleanup {
    char dir[PATH_MAX];
    char digest[PATH_MAX];
    char sig[PATH_MAX];
    volatile pid_t group;             // PROGRAM's process group, 0 before and after it runs
    std::atomic<int> ended_by;        // the ending signal that stopped PROGRAM, else 0
};
static_assert(std::atomic<int>::is_always_lock_free, "set from the signal handler");
Cleanup g_cleanup;

// The run directory with whatever PROGRAM left in it. False when it stays.
bool bRemoveRunFiles()
{
    return g_cleanup.dir[0] == '\0' || bKivoRemoveTree(g_cleanup.dir);
}

// Only async-signal-safe calls: kill, waitpid, unlink, rmdir.
void vCleanRun(int sig)
{
    const pid_t group = g_cleanup.group;
    if (group > 0) {
        g_cleanup.ended_by.store(sig);
        kill(-group, SIGKILL);
        waitpid(group, nullptr, 0);
    }
    (void)bRemoveRunFiles();
}

KivoSignalCleanup g_run_signals = {CLEANUP_SIGNALS, N_CLEANUP, vCleanRun, nullptr, {}, {}, {}};

bool bCopyPath(char *dst, const std::string &src)
{
    if (src.size() >= PATH_MAX) {
        return false;
    }
    std::memcpy(dst, src.c_str(), src.size() + 1U);
    return true;
}

// A fresh 0700 directory under TMPDIR with the paths of the two files. The
// paths are set with the cleanup signals held, so that the handler never
// sees half of one.
KivoExit iMakeRunDir()
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string base = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
    const std::string tmpl = base + "/kivoimg-signer-XXXXXX";
    if (tmpl.size() + 1U + std::strlen(SIGNATURE_NAME) >= PATH_MAX) {
        vKivoErr("%s: TMPDIR is too long for the signer's files", base.c_str());
        return KIVOIMG_ERROR;
    }
    sigset_t before;
    vKivoHoldSignals(&g_run_signals, &before);
    bCopyPath(g_cleanup.dir, tmpl);
    const bool b_made = mkdtemp(g_cleanup.dir) != nullptr;
    const int err = errno;
    if (b_made) {
        const std::string dir = g_cleanup.dir;
        bCopyPath(g_cleanup.digest, dir + "/" + DIGEST_NAME);
        bCopyPath(g_cleanup.sig, dir + "/" + SIGNATURE_NAME);
    } else {
        g_cleanup.dir[0] = '\0';
    }
    vKivoReleaseHeldSignals(&before);
    if (!b_made) {
        vKivoErr("cannot create a directory for the signer under %s: %s", base.c_str(), std::strerror(err));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

KivoExit iWriteDigestFile(const std::uint8_t *digest)
{
    const int fd = open(g_cleanup.digest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool b_ok = fd >= 0 && bWriteAll(fd, digest, SHA256_DIGEST_BYTES);
    const int err = errno;
    if (fd >= 0 && close(fd) != 0) {
        b_ok = false;
    }
    if (!b_ok) {
        vKivoErr("%s: cannot write the digest for the signer: %s", g_cleanup.digest, std::strerror(err));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// PROGRAM itself when it names a path, else the first executable of that
// name in PATH: resolved before fork, where the child may not allocate.
KivoExit iFindProgram(const char *program, std::string *path)
{
    if (std::strchr(program, '/') != nullptr) {
        *path = program;
        return KIVOIMG_OK;
    }
    const char *env = std::getenv("PATH");
    const std::string dirs = (env != nullptr) ? env : DEFAULT_PATH;
    std::size_t pos = 0U;
    for (;;) {
        const std::size_t colon = dirs.find(':', pos);
        const std::string dir = dirs.substr(pos, (colon == std::string::npos) ? std::string::npos : colon - pos);
        const std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st;
        if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
            *path = cand;
            return KIVOIMG_OK;
        }
        if (colon == std::string::npos) {
            break;
        }
        pos = colon + 1U;
    }
    vKivoErr("%s: signer not found in PATH", program);
    return KIVOIMG_ERROR;
}

bool bDropped(const char *entry)
{
    for (const char *name : DROPPED_ENV) {
        const std::size_t len = std::strlen(name);
        if (std::strncmp(entry, name, len) == 0 && entry[len] == '=') {
            return true;
        }
    }
    return false;
}

std::vector<std::string> tChildEnv(const std::uint8_t *digest)
{
    std::vector<std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        if (!bDropped(*e)) {
            env.emplace_back(*e);
        }
    }
    env.push_back("KIVO_DIGEST=" + sToHex(digest, SHA256_DIGEST_BYTES));
    env.push_back(std::string("KIVO_DIGEST_FILE=") + g_cleanup.digest);
    env.push_back(std::string("KIVO_SIGNATURE_FILE=") + g_cleanup.sig);
    return env;
}

std::vector<char *> tPointers(std::vector<std::string> *strs)
{
    std::vector<char *> p;
    for (std::string &s : *strs) {
        p.push_back(&s[0]);
    }
    p.push_back(nullptr);
    return p;
}

// In the child between fork and exec: async-signal-safe calls only. A
// failed exec sends its errno down report_fd.
[[noreturn]] void vExecChild(const char *path, char *const *argv, char *const *envp, int report_fd, pid_t parent)
{
    // PROGRAM ends with kivoimg, also when kivoimg is killed (SIGKILL) or
    // PROGRAM leaves its group; a kivoimg gone before this took effect is
    // seen as a new parent.
    const bool b_tied = prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0;
    if (getppid() != parent) {
        _exit(127);
    }
    setpgid(0, 0);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++) {
        sigaction(s, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (std::size_t i = 0U; g_limits_kept && i < N_LIMITS; i++) {
        setrlimit(KEPT_LIMITS[i], &g_start_limits[i]);
    }
    if (b_tied && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
        execve(path, argv, envp);
    }
    const int err = errno;
    if (write(report_fd, &err, sizeof err) < 0) {
        _exit(127);
    }
    _exit(127);
}

// errno of a failed exec, or 0 once the exec closed the pipe.
int iExecError(int report_fd)
{
    int err = 0;
    ssize_t n;
    do {
        n = read(report_fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(report_fd);
    return (n == static_cast<ssize_t>(sizeof err)) ? err : 0;
}

std::int64_t iNowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * MS_PER_S + ts.tv_nsec / 1000000L;
}

// Wait for pid until deadline_ms (monotonic). True with its status once it
// ended; false when the deadline came first.
bool bWaitUntil(pid_t pid, std::int64_t deadline_ms, int *status)
{
#ifdef SYS_pidfd_open
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    const int pidfd = -1;
#endif
    for (;;) {
        const pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) {
            if (pidfd >= 0) {
                close(pidfd);
            }
            return true;
        }
        const std::int64_t left = deadline_ms - iNowMs();
        if (left <= 0) {
            break;
        }
        if (pidfd >= 0) {
            pollfd pf = {pidfd, POLLIN, 0};
            poll(&pf, 1U, static_cast<int>(left));
        } else {
            const timespec step = {0, POLL_STEP_NS};
            nanosleep(&step, nullptr);
        }
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return false;
}

// SIGTERM to the group, then SIGKILL after the grace; the leader reaped.
void vStopGroup(pid_t pid)
{
    kill(-pid, SIGTERM);
    int status = 0;
    bWaitUntil(pid, iNowMs() + static_cast<std::int64_t>(KIVO_SIGNER_KILL_GRACE_S) * MS_PER_S, &status);
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// How PROGRAM ended. KIVOIMG_OK for exit status 0.
KivoExit iJudgeExit(const char *program, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return KIVOIMG_OK;
    }
    if (WIFEXITED(status)) {
        vKivoErr("%s: signer failed (exit status %d)", program, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        vKivoErr("%s: signer ended by signal %d (%s)", program, WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else {
        vKivoErr("%s: signer ended abnormally (status %d)", program, status);
    }
    return KIVOIMG_ERROR;
}

// Start PROGRAM, wait for it within the timeout.
KivoExit iRunChild(const KivoOutsideSigner *s, const std::string &path, const std::uint8_t *digest)
{
    std::vector<std::string> argv_s = {s->program};
    for (std::size_t i = 0U; i < s->n_args; i++) {
        argv_s.emplace_back(s->args[i]);
    }
    std::vector<std::string> env_s = tChildEnv(digest);
    const std::vector<char *> argv = tPointers(&argv_s);
    const std::vector<char *> envp = tPointers(&env_s);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        vKivoErr("%s: cannot start the signer: %s", s->program, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        vExecChild(path.c_str(), argv.data(), envp.data(), report[1], parent);
    }
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        vKivoErr("%s: cannot start the signer: %s", s->program, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    setpgid(pid, pid);   // as the child does, whichever runs first
    g_cleanup.group = pid;
    const int exec_err = iExecError(report[0]);
    int status = 0;
    const bool b_ended =
        bWaitUntil(pid, iNowMs() + static_cast<std::int64_t>(s->timeout_s) * MS_PER_S, &status);
    if (!b_ended) {
        vStopGroup(pid);
    }
    // What PROGRAM left running in its group (a background child) ends with
    // it, before the signature is read: no signer process outlives the run.
    kill(-pid, SIGKILL);
    g_cleanup.group = 0;
    // Stopped by the clean-up of a signal that ends the run: that signal is
    // the news, not the SIGKILL PROGRAM died of.
    const int ended_by = g_cleanup.ended_by.exchange(0);
    if (ended_by != 0) {
        vKivoErr("%s: signer stopped, as kivoimg was ended by signal %d (%s)", s->program, ended_by,
                 strsignal(ended_by));
        return KIVOIMG_ERROR;
    }
    if (exec_err != 0) {
        vKivoErr("%s: cannot run the signer: %s", s->program, std::strerror(exec_err));
        return KIVOIMG_ERROR;
    }
    if (!b_ended) {
        vKivoErr("%s: signer did not finish within --signer-timeout (%u s); stopped it", s->program,
                 static_cast<unsigned>(s->timeout_s));
        return KIVOIMG_ERROR;
    }
    return iJudgeExit(s->program, status);
}

// iRunChild on a thread of its own that lives until PROGRAM has been
// waited for: PROGRAM's death signal follows the thread that forked it, and
// the caller's thread may be one that ends sooner. Where no thread can be
// started, on the caller's.
struct ChildRun {
    const KivoOutsideSigner *signer;
    const std::string *path;
    const std::uint8_t *digest;
    KivoExit i_ret;
};

void *pRunChildThread(void *arg)
{
    ChildRun *run = static_cast<ChildRun *>(arg);
    run->i_ret = iRunChild(run->signer, *run->path, run->digest);
    return nullptr;
}

KivoExit iRunChildOnThread(const KivoOutsideSigner *s, const std::string &path, const std::uint8_t *digest)
{
    ChildRun run = {s, &path, digest, KIVOIMG_ERROR};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, pRunChildThread, &run) != 0) {
        return iRunChild(s, path, digest);
    }
    (void)pthread_join(thread, nullptr);
    return run.i_ret;
}

// The signature file: a regular file of exactly 256 bytes.
KivoExit iReadSignatureFile(const char *program, std::uint8_t *sig)
{
    const int fd = open(g_cleanup.sig, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        vKivoErr("%s: signer wrote no signature to KIVO_SIGNATURE_FILE (%s)", program, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    struct stat st;
    // One byte more than a signature, to tell a longer file.
    std::uint8_t buf[KIVO_RSA_BYTES + 1U];
    std::size_t got = 0U;
    const bool b_regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool b_read = b_regular && bReadAll(fd, buf, sizeof buf, &got);
    const int err = errno;
    close(fd);
    if (!b_regular) {
        vKivoErr("%s: KIVO_SIGNATURE_FILE is not a regular file", program);
        return KIVOIMG_ERROR;
    }
    if (!b_read) {
        vKivoErr("%s: cannot read KIVO_SIGNATURE_FILE: %s", program, std::strerror(err));
        return KIVOIMG_ERROR;
    }
    if (got != KIVO_RSA_BYTES) {
        vKivoErr("%s: signer wrote %s%zu bytes to KIVO_SIGNATURE_FILE; a signature is 256 bytes", program,
                 (got > KIVO_RSA_BYTES) ? "more than " : "", (got > KIVO_RSA_BYTES) ? KIVO_RSA_BYTES : got);
        return KIVOIMG_ERROR;
    }
    std::memcpy(sig, buf, KIVO_RSA_BYTES);
    return KIVOIMG_OK;
}

}  // namespace

void vKivoKeepStartLimits()
{
    for (std::size_t i = 0U; i < N_LIMITS; i++) {
        if (getrlimit(KEPT_LIMITS[i], &g_start_limits[i]) != 0) {
            return;
        }
    }
    g_limits_kept = true;
}

bool bKivoParseSignerTimeout(const char *text, std::uint32_t *seconds)
{
    std::uint64_t v = 0U;
    if (!bKivoParseWhole(text, KIVO_SIGNER_TIMEOUT_MAX_S, &v)) {
        return false;
    }
    *seconds = static_cast<std::uint32_t>(v);
    return true;
}

KivoExit iKivoRunOutsideSigner(const KivoOutsideSigner *signer, const std::uint8_t *digest, std::uint8_t *sig)
{
    std::string path;
    if (iFindProgram(signer->program, &path) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // Armed before the directory exists, so no signal can leave it behind.
    g_cleanup.dir[0] = '\0';
    g_cleanup.digest[0] = '\0';
    g_cleanup.sig[0] = '\0';
    g_cleanup.group = 0;
    vKivoCatchSignals(&g_run_signals);
    KivoExit i_ret = iMakeRunDir();
    if (i_ret == KIVOIMG_OK) {
        i_ret = iWriteDigestFile(digest);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iRunChildOnThread(signer, path, digest);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iReadSignatureFile(signer->program, sig);
    }
    if (!bRemoveRunFiles()) {
        vKivoErr("%s: cannot remove the signer's run directory %s (what the signer left there, to %d levels of "
                 "directories): %s; remove it",
                 signer->program, g_cleanup.dir, KIVO_RMTREE_DEPTH_MAX, std::strerror(errno));
        i_ret = KIVOIMG_ERROR;
    }
    vKivoGiveBackSignals(&g_run_signals);
    return i_ret;
}
