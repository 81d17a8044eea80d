// Encrypted PEM private keys: decrypting them, and writing new keys as PKCS#8.
#ifndef KIVOIMG_KEYCRYPT_H
#define KIVOIMG_KEYCRYPT_H

// Encrypted PEM private keys: encrypted PKCS#8 ("ENCRYPTED PRIVATE KEY")
// and the older PEM encryption ("Proc-Type: 4,ENCRYPTED" in an "RSA PRIVATE
// KEY" block). The structure is checked before the passphrase is asked for;
// the decryption is done by libcrypto's PKCS#8 and PEM calls, which, unlike
// its generic decoder, tell a failed decryption from a malformed file.

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

#include "kivoimg/keys/kivoimg_pass.h"
#include "kivoimg/ground/kivoimg_secret.h"
#include "kivoimg/ground/kivoimg_status.h"

// Key derivations asking for more work than this are refused before any is
// done, so that a crafted key file cannot hold kivoimg for hours: PBKDF2 or
// PKCS#5 v1 iterations, and scrypt's N * r * p.
constexpr std::uint64_t KIVO_KDF_ITER_MAX = 5000000U;
constexpr std::uint64_t KIVO_SCRYPT_WORK_MAX = 1U << 22U;

// Iterations of PBKDF2-HMAC-SHA256 for the keys keygen encrypts.
constexpr int KIVO_KEYGEN_PBKDF2_ITER = 600000;

// Decrypt the encrypted PEM private key held in data (len bytes, the whole
// file at path), asking for the passphrase as iKivoGetPass does. The key, or null
// after a message: "wrong passphrase or damaged key file" when decryption
// fails or what it gives is not a key whose numbers belong together.
EVP_PKEY *pKivoDecryptPem(const char *path, const std::uint8_t *data, std::size_t len, const char *pass_file);

// The private key as PKCS#8 PEM text into *pem: encrypted with AES-256-CBC
// under PBKDF2-HMAC-SHA256 (a random 16-byte salt) when pass is not null, else unencrypted; pem is
// a buffer made without a capacity. KIVOIMG_OK, or KIVOIMG_ERROR after a
// message.
KivoExit iKivoPkcs8Pem(EVP_PKEY *pkey, const KivoPass *pass, KivoSecret *pem);

#endif
