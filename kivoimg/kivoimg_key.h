#ifndef KIVOIMG_KEY_H
#define KIVOIMG_KEY_H

// Keys for kivoimg: a configuration file of the signing tool, a PEM public
// key (SubjectPublicKeyInfo or PKCS#1) or an unencrypted PEM private key
// (PKCS#1 or PKCS#8). Only RSA-2048 with the public exponent 65537 is taken,
// the only key the device checks.

#include <cstdint>

#include "prot/KivoImgProt.h"

struct KivoKey {
    std::uint8_t n[KIVO_RSA_BYTES];   // modulus, most significant byte first
    std::uint8_t d[KIVO_RSA_BYTES];   // private exponent (secret), when has_d
    bool has_d;
};

// Load the key at path into *key; with need_private a key without its
// private exponent is refused. KIVOIMG_OK, or KIVOIMG_ERROR after a message
// that names the file and says why.
int iKivoLoadKey(const char *path, bool need_private, KivoKey *key);

// Overwrite the key record.
void vKivoWipeKey(KivoKey *key);

// Write a configuration for the signing tool from a private key: PROT_OPTION
// prot_option, IMG_VER img_ver (high byte first), the modulus and the private
// exponent. The file is created with mode 0600 and never replaces an
// existing file unless force is set (then it is written under a temporary
// name with mode 0600 and renamed over it). KIVOIMG_OK or KIVOIMG_ERROR.
int iKivoWriteCfg(const KivoKey *key, std::uint8_t prot_option, std::uint16_t img_ver, const char *path,
                  bool force);

#endif
