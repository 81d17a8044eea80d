// Passphrases of encrypted key files: from a file, the environment, or a
// prompt without echo that always gives the terminal its echo back.

#include "kivoimg/keys/kivoimg_pass.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "common/secure_wipe.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_signals.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

// The signals that end or stop the program while it waits at the prompt.
constexpr int PROMPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t N_PROMPT_SIGNALS = sizeof PROMPT_SIGNALS / sizeof PROMPT_SIGNALS[0];

// What the clean-up needs while the echo is off: the settings to give back,
// and those to take again when the program is continued at the prompt.
struct termios g_tty_saved;
struct termios g_tty_quiet;
volatile sig_atomic_t g_echo_off = 0;

// Only async-signal-safe calls: the echo goes back on before the signal
// ends or stops the program.
void vEchoBack(int)
{
    if (g_echo_off != 0) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_tty_saved);
    }
}

void vEchoOffAgain(int)
{
    if (g_echo_off != 0) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_tty_quiet);
    }
}

KivoSignalCleanup g_prompt_signals = {PROMPT_SIGNALS, N_PROMPT_SIGNALS, vEchoBack, vEchoOffAgain, {}, {}, {}};

void vPut(const std::string &text)
{
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0U) {
        const ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// One line from the terminal into pass; what is beyond KIVO_PASS_MAX is read
// and dropped. False when the line was too long.
bool bReadTtyLine(KivoPass *pass)
{
    pass->len = 0U;
    bool b_fits = true;
    for (;;) {
        char c = '\0';
        const ssize_t n = read(STDIN_FILENO, &c, 1U);
        if (n < 0 && errno == EINTR) {
            continue;   // a stop and continue at the prompt
        }
        if (n <= 0 || c == '\n' || c == '\r') {
            break;
        }
        if (pass->len < KIVO_PASS_MAX) {
            pass->text[pass->len++] = c;
        } else {
            b_fits = false;
        }
        c = '\0';
    }
    pass->text[pass->len] = '\0';
    return b_fits;
}

// Ask on the terminal with the echo off. KIVOIMG_OK or KIVOIMG_ERROR after a
// message.
KivoExit iPromptNoEcho(const std::string &prompt, KivoPass *pass)
{
    if (tcgetattr(STDIN_FILENO, &g_tty_saved) != 0) {
        vKivoErr("cannot set up the terminal for the passphrase: %s", std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    g_tty_quiet = g_tty_saved;
    g_tty_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    vKivoCatchSignals(&g_prompt_signals);
    g_echo_off = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_tty_quiet) != 0) {
        const int err = errno;
        g_echo_off = 0;
        vKivoGiveBackSignals(&g_prompt_signals);
        vKivoErr("cannot turn off the terminal's echo for the passphrase: %s", std::strerror(err));
        return KIVOIMG_ERROR;
    }
    vPut(prompt);
    const bool b_fits = bReadTtyLine(pass);
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_tty_saved);
    g_echo_off = 0;
    vKivoGiveBackSignals(&g_prompt_signals);
    vPut("\n");
    if (!b_fits) {
        vKivoErr("the passphrase is longer than %zu bytes", KIVO_PASS_MAX);
        return KIVOIMG_ERROR;
    }
    if (pass->len == 0U) {
        vKivoErr("the passphrase typed is empty, and an empty passphrase is not taken: type it again, or give it "
                 "with --pass-file FILE");
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

KivoExit iCopyEnvPass(const char *value, KivoPass *pass)
{
    const std::size_t n = std::strlen(value);
    if (n > KIVO_PASS_MAX) {
        vKivoErr("the passphrase in %s is longer than %zu bytes", KIVO_PASS_ENV, KIVO_PASS_MAX);
        return KIVOIMG_ERROR;
    }
    std::memcpy(pass->text, value, n + 1U);
    pass->len = n;
    return KIVOIMG_OK;
}

// Set, even empty, it is the source in use: an empty one is most often a
// secret the job cannot see, and is refused rather than taken for none.
const char *pcEnvPass()
{
    return std::getenv(KIVO_PASS_ENV);
}

// The two entries of a new passphrase must agree.
KivoExit iAskNewPass(KivoPass *pass)
{
    if (iPromptNoEcho("New passphrase for the key: ", pass) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoPass again;
    KivoExit i_ret = iPromptNoEcho("The same passphrase again: ", &again);
    if (i_ret == KIVOIMG_OK && (again.len != pass->len || std::memcmp(again.text, pass->text, pass->len) != 0)) {
        vKivoErr("the two passphrases differ; nothing written");
        i_ret = KIVOIMG_ERROR;
    }
    vKivoWipePass(&again);
    return i_ret;
}

}  // namespace

KivoExit iKivoGetPass(const char *pass_file, const char *key_path, KivoPass *pass)
{
    std::memset(pass, 0, sizeof *pass);
    if (pass_file != nullptr) {
        return iKivoReadSecretLine(pass_file, "the passphrase file", pass->text, KIVO_PASS_MAX, &pass->len);
    }
    const char *env = pcEnvPass();
    if (env != nullptr && env[0] == '\0') {
        vKivoErr("%s: is an encrypted private key, and %s is set but empty; put its passphrase there, or give "
                 "--pass-file FILE",
                 key_path, KIVO_PASS_ENV);
        return KIVOIMG_ERROR;
    }
    if (env != nullptr) {
        return iCopyEnvPass(env, pass);
    }
    if (isatty(STDIN_FILENO) == 1) {
        return iPromptNoEcho(std::string("Passphrase for ") + key_path + ": ", pass);
    }
    vKivoErr("%s: is an encrypted private key; give its passphrase with --pass-file FILE or in %s", key_path,
             KIVO_PASS_ENV);
    return KIVOIMG_ERROR;
}

KivoExit iKivoGetNewPass(const char *pass_file, bool ask, KivoPass *pass, bool *given)
{
    std::memset(pass, 0, sizeof *pass);
    *given = true;
    if (pass_file != nullptr) {
        return iKivoReadSecretLine(pass_file, "the passphrase file", pass->text, KIVO_PASS_MAX, &pass->len);
    }
    if (ask) {
        if (isatty(STDIN_FILENO) != 1) {
            vKivoErr("--ask-pass needs a terminal on standard input; give --pass-file FILE or %s", KIVO_PASS_ENV);
            return KIVOIMG_ERROR;
        }
        return iAskNewPass(pass);
    }
    const char *env = pcEnvPass();
    if (env != nullptr && env[0] == '\0') {
        vKivoErr("%s is set but empty; nothing written: put the passphrase there, give --pass-file FILE, or unset "
                 "it for a key without a passphrase",
                 KIVO_PASS_ENV);
        return KIVOIMG_ERROR;
    }
    if (env != nullptr) {
        return iCopyEnvPass(env, pass);
    }
    *given = false;
    return KIVOIMG_OK;
}

void vKivoWipePass(KivoPass *pass)
{
    secure_wipe(pass, sizeof *pass);
}
