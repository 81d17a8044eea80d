// kivoimg info: what the signing tool sees in a file.
#ifndef KIVOIMG_INFO_H
#define KIVOIMG_INFO_H

#include <cstdint>

#include "kivoimg/ground/kivoimg_status.h"

// kivoimg info: what the signing tool sees in a file, as text or as one JSON
// object on standard output; with a modulus (256 bytes) also whether the
// file verifies as a signed image. KIVOIMG_OK, KIVOIMG_INVALID for a
// signature that does not verify, KIVOIMG_ERROR when the intake refuses the
// file or it cannot be read.
KivoExit iKivoInfo(const char *path, bool json, const std::uint8_t *auth_param_n);

#endif
