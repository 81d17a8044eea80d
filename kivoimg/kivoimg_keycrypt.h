#ifndef KIVOIMG_KEYCRYPT_H
#define KIVOIMG_KEYCRYPT_H

// Encrypted PEM private keys: encrypted PKCS#8 ("ENCRYPTED PRIVATE KEY")
// and the older PEM encryption ("Proc-Type: 4,ENCRYPTED" in an "RSA PRIVATE
// KEY" block). The structure is checked before the passphrase is asked for;
// the decryption is done by libcrypto's PKCS#8 and PEM calls, which, unlike
// its generic decoder, tell a failed decryption from a malformed file.

#include <cstdint>
#include <vector>

#include <openssl/types.h>

#include "kivoimg/kivoimg_pass.h"

// Key derivations asking for more work than this are refused before any is
// done, so that a crafted key file cannot hold kivoimg for hours: PBKDF2 or
// PKCS#5 v1 iterations, and scrypt's N * r * p.
constexpr std::uint64_t KIVO_KDF_ITER_MAX = 5000000U;
constexpr std::uint64_t KIVO_SCRYPT_WORK_MAX = 1U << 22U;

// Iterations of PBKDF2-HMAC-SHA256 for the keys keygen encrypts.
constexpr int KIVO_KEYGEN_PBKDF2_ITER = 600000;

// Decrypt the encrypted PEM private key held in data (the whole file at
// path), asking for the passphrase as iKivoGetPass does. The key, or null
// after a message: "wrong passphrase or damaged key file" when decryption
// fails or what it gives is not a key whose numbers belong together.
EVP_PKEY *pKivoDecryptPem(const char *path, const std::vector<std::uint8_t> &data, const char *pass_file);

// The private key as PKCS#8 PEM text into *pem: encrypted with AES-256-CBC
// under PBKDF2-HMAC-SHA256 when pass is not null, else unencrypted.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message. *pem is wiped and released
// by the caller.
int iKivoPkcs8Pem(EVP_PKEY *pkey, const KivoPass *pass, std::vector<std::uint8_t> *pem);

#endif
