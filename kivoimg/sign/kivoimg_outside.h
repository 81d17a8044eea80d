// The outside signer: a program of the user's that signs one digest per run.
#ifndef KIVOIMG_OUTSIDE_H
#define KIVOIMG_OUTSIDE_H

// iKivoRunOutsideSigner runs PROGRAM directly (no shell) with its ARGs:
//   - in a fresh directory (mode 0700) under TMPDIR it writes the digest
//     file (32 bytes); PROGRAM writes the 256-byte signature file there;
//   - PROGRAM's environment is kivoimg's less KIVO_KEY_PASS and
//     KIVO_PKCS11_PIN, plus KIVO_DIGEST (lower-case hex), KIVO_DIGEST_FILE
//     and KIVO_SIGNATURE_FILE;
//   - PROGRAM leads a process group of its own, with every signal at its
//     default action, none blocked, and the resource limits kivoimg was
//     started with; its standard output and error go to kivoimg's
//     standard error;
//   - after timeout_s seconds the group gets SIGTERM, and SIGKILL
//     KIVO_SIGNER_KILL_GRACE_S seconds later;
//   - PROGRAM gets SIGKILL when kivoimg ends (its death signal, set by a
//     thread that lives until PROGRAM is waited for);
//   - the directory goes on every return, with whatever PROGRAM left in it
//     (a directory that cannot be removed fails the run), and when kivoimg is ended by
//     SIGHUP, SIGINT, SIGQUIT, SIGPIPE or SIGTERM meanwhile (the group is
//     killed first, so nothing writes into it afterwards); a signal that
//     kivoimg was started with ignored stays ignored.
// Whether the signature is right is for the caller's device check.

#include <cstddef>
#include <cstdint>

#include "kivoimg/ground/kivoimg_status.h"

constexpr std::uint32_t KIVO_SIGNER_TIMEOUT_DEFAULT_S = 120U;
// Longest --signer-timeout: one day.
constexpr std::uint32_t KIVO_SIGNER_TIMEOUT_MAX_S = 86400U;
// Time PROGRAM has to end after SIGTERM before its group gets SIGKILL.
constexpr std::uint32_t KIVO_SIGNER_KILL_GRACE_S = 3U;

struct KivoOutsideSigner {
    const char *program;            // a path, or a name looked up in PATH
    const char *const *args;        // n_args arguments after the program name
    std::size_t n_args;
    std::uint32_t timeout_s;        // 1 .. KIVO_SIGNER_TIMEOUT_MAX_S
};

// One run of PROGRAM over digest (32 bytes). KIVOIMG_OK with the 256 bytes
// PROGRAM wrote in sig; KIVOIMG_ERROR after a message (PROGRAM missing, a
// non-zero exit, a signal, a timeout, no or a wrong-sized signature file).
KivoExit iKivoRunOutsideSigner(const KivoOutsideSigner *signer, const std::uint8_t *digest, std::uint8_t *sig);

// Remember the resource limits kivoimg was started with, for PROGRAM: call
// first thing in main, before kivoimg lowers any of its own.
void vKivoKeepStartLimits();

// Parse a --signer-timeout value: whole seconds, 1 .. the maximum.
bool bKivoParseSignerTimeout(const char *text, std::uint32_t *seconds);

#endif
