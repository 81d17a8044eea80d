// Passphrases of encrypted key files: a file, the environment, or a prompt without echo.
#ifndef KIVOIMG_PASS_H
#define KIVOIMG_PASS_H

// Passphrases of encrypted PEM private keys. One is taken from the first
// source given: --pass-file FILE (its first line, without the line end, as
// --pin-file reads a PIN), else the environment variable KIVO_KEY_PASS,
// else a prompt without echo when standard input is a terminal. It is kept
// in a fixed record that the caller wipes (vKivoWipePass) right after use,
// and it is never printed. The prompt gives the terminal its echo back on
// every way out: a normal return, an error, and the signals that end or
// stop the program while it waits.

#include <cstddef>

#include "kivoimg/ground/kivoimg_status.h"

constexpr std::size_t KIVO_PASS_MAX = 1024U;   // as much as libcrypto's PEM callbacks take
constexpr const char *KIVO_PASS_ENV = "KIVO_KEY_PASS";

struct KivoPass {
    char text[KIVO_PASS_MAX + 1U];   // NUL-terminated
    std::size_t len;
};

// The passphrase for the encrypted key at key_path. KIVOIMG_OK, or
// KIVOIMG_ERROR after a message (no source: it names --pass-file and
// KIVO_KEY_PASS; an empty or unreadable one, KIVO_KEY_PASS set but empty
// among them).
KivoExit iKivoGetPass(const char *pass_file, const char *key_path, KivoPass *pass);

// A passphrase to encrypt a new key with, from --pass-file, KIVO_KEY_PASS,
// or (ask) the terminal, asked twice. *given is false, and nothing is asked,
// when no source was named. KIVOIMG_OK or KIVOIMG_ERROR after a message
// (empty, KIVO_KEY_PASS set but empty among them; the two entries differ;
// no terminal).
KivoExit iKivoGetNewPass(const char *pass_file, bool ask, KivoPass *pass, bool *given);

void vKivoWipePass(KivoPass *pass);

#endif
