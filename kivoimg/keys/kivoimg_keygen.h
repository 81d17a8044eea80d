// kivoimg keygen for key files: the files of a new key, written all or none.
#ifndef KIVOIMG_KEYGEN_H
#define KIVOIMG_KEYGEN_H

// kivoimg keygen: a new RSA-2048 key (public exponent 65537) from
// libcrypto's generator, as the files a signing set-up needs:
//   NAME.pem      the private key, PKCS#8, AES-256 encrypted when a
//                 passphrase is given (mode 0600);
//   NAME.cfg      the signing tool's configuration, which holds the private
//                 exponent in the clear: written without a passphrase, and
//                 with one only when asked for (mode 0600);
//   NAME.pub.pem  the public key (mode 0644).
// Or a key pair made inside a PKCS#11 token (kivo_p11_keygen.h), whose
// public key alone can be written as NAME.pub.pem.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kivoimg/keys/kivoimg_key.h"
#include "kivoimg/keys/kivoimg_pass.h"
#include "kivoimg/ground/kivoimg_status.h"

// The mode of public key files, less the umask (private ones are 0600).
constexpr unsigned KIVO_MODE_PUBLIC = 0644U;

// What a file key is written as.
struct KivoKeygenPlan {
    const char *name;            // NAME: the files are NAME.pem, NAME.cfg, NAME.pub.pem
    const KivoPass *pass;        // encrypt NAME.pem with it, or null
    bool write_cfg;              // write NAME.cfg
    std::uint8_t prot_option;    // its PROT_OPTION
    std::uint16_t img_ver;       // its IMG_VER
    bool force;                  // replace files that exist
};

// Generate the key and write its files, all of them or none. The new key's
// modulus goes to *key (its private exponent too, wiped by the caller).
// KIVOIMG_OK, or KIVOIMG_ERROR after a message.
KivoExit iKivoKeygenFiles(const KivoKeygenPlan *plan, KivoKey *key);

// The names of the files, in the order they are written.
std::string sKivoKeygenPath(const char *name, const char *suffix);

// Refuse, before a key is made, outputs that exist when force is not set.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message naming the first one.
KivoExit iKivoRefuseExisting(const char *const *paths, std::size_t count, bool force);

// Refuse a NAME.cfg that a key written without one would leave beside it:
// it holds another key, whose private exponent signs in its name. Even
// --force does not remove it. KIVOIMG_OK, or KIVOIMG_ERROR after a message.
KivoExit iKivoRefuseStaleCfg(const char *path);

// Write the public key of modulus n as PEM to path (mode 0644), not over an
// existing file unless force. KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iKivoWritePubPem(const std::uint8_t *n, const std::string &path, bool force);

#endif
