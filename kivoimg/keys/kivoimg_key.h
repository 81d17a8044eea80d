// Keys for kivoimg: loading, the one acceptance rule for every key source, writing a configuration.
#ifndef KIVOIMG_KEY_H
#define KIVOIMG_KEY_H

// Keys for kivoimg: a configuration file of the signing tool, a PEM public
// key (SubjectPublicKeyInfo or PKCS#1) or a PEM private key (PKCS#1 or
// PKCS#8, unencrypted or encrypted with a passphrase). Only RSA-2048 with
// the public exponent 65537 is taken, the only key the device checks.

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

#include "kivoimg/ground/kivoimg_rsakey.h"
#include "kivoimg/ground/kivoimg_secret.h"
#include "prot/KivoImgProt.h"
#include "kivoimg/ground/kivoimg_status.h"

struct KivoKey {
    std::uint8_t n[KIVO_RSA_BYTES];   // modulus, most significant byte first
    std::uint8_t d[KIVO_RSA_BYTES];   // private exponent (secret), when has_d
    bool has_d;
};

// Load the key at path into *key; with need_private a key without its
// private exponent is refused. An encrypted private key is decrypted with
// the passphrase from pass_file (--pass-file), else as kivoimg_pass.h says.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message that names the file and says
// why.
KivoExit iKivoLoadKey(const char *path, bool need_private, KivoKey *key, const char *pass_file = nullptr);

// Take a key libcrypto holds: RSA-2048 with exponent 65537, its modulus and,
// with b_private, its private exponent. name is for messages. KIVOIMG_OK or
// KIVOIMG_ERROR after a message.
KivoExit iKivoKeyFromPkey(const char *name, EVP_PKEY *pkey, bool b_private, KivoKey *key);

// Room for a configuration's text; it is about 1.2 kB.
constexpr std::size_t KIVO_CFG_TEXT_MAX = 1536U;

// The configuration text for the signing tool (see iKivoWriteCfg) into
// *text, a buffer made without a capacity. False when it does not fit.
bool bKivoCfgText(const KivoKey *key, std::uint8_t prot_option, std::uint16_t img_ver, KivoSecret *text);

// Overwrite the key record.
void vKivoWipeKey(KivoKey *key);

// Write a configuration for the signing tool from a private key: PROT_OPTION
// prot_option, IMG_VER img_ver (high byte first), the modulus and the private
// exponent. The file is created with mode 0600 and never replaces an
// existing file unless force is set (then it is written under a temporary
// name with mode 0600 and renamed over it). KIVOIMG_OK or KIVOIMG_ERROR.
KivoExit iKivoWriteCfg(const KivoKey *key, std::uint8_t prot_option, std::uint16_t img_ver, const char *path,
                       bool force);

#endif
