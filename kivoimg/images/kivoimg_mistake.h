// The classic mistakes of checking and signing, named: a signed output given as an image, a signature over the unpadded file, a file signed twice.
#ifndef KIVOIMG_MISTAKE_H
#define KIVOIMG_MISTAKE_H

// A failed check is tried again against the other readings of the same
// file (the bytes before its last 256, its bytes as they are, its padded
// image); a signature that verifies there names the mistake and what to run
// instead. Nothing here changes what passes: only the message of a failure.

#include <cstdint>
#include <string>

#include "kivoimg/images/kivoimg_verdict.h"
#include "kivoimg/ground/kivoimg_status.h"

// How the file was given to the check.
enum KivoCheckForm : std::uint8_t {
    KIVO_CHECK_IMAGE,    // IMAGE SIG: recognised and padded
    KIVO_CHECK_RAW,      // --raw FILE SIG: as it is
    KIVO_CHECK_SIGNED,   // SIGNED: its last 256 bytes sign the rest
};

// After a check of sig over file failed: true with *verdict and *reason set
// when the failure is one of the named mistakes. sub is the subcommand
// ("verify", "attach") for the advice.
bool bKivoNameMistake(const char *sub, const char *file, KivoCheckForm form, const std::uint8_t *sig,
                      const std::uint8_t *auth_param_n, KivoVerdict *verdict, std::string *reason);

// Before signing image (which the intake took): refuse an option-0 output,
// and a signed output whose signature this key verifies, unless force.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message that says what to run instead.
KivoExit iKivoRefuseWrapped(const char *image, const std::uint8_t *auth_param_n, bool force);

#endif
