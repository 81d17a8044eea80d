// PKCS#11 test tokens: a throwaway SoftHSM2 token and the test double module.
#ifndef KIVO_TEST_P11_FIXTURE_H
#define KIVO_TEST_P11_FIXTURE_H

// Tokens for the PKCS#11 tests: a throwaway SoftHSM2 token in a temporary
// directory, and the environment of the test double module.

#include <cstdint>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "test_util.h"

namespace p11t {

extern const std::string SOFTHSM;   // SoftHSM2's module
extern const std::string DOUBLE;    // the test double module

// A token "fw" (user PIN 1234, in dir->path("pin"); "9999" in "wrong-pin")
// under SOFTHSM2_CONF in dir, holding:
//   release-2026 (id 01)  imported from the shared openssl genrsa key (*key)
//   gen          (id 42)  generated inside the token
//   small        (id 10)  RSA-1024
//   e3           (id 03)  RSA-2048 with public exponent 3
//   twin         (ids 21, 22) two keys under one label
// and a second, empty token "spare".
void make_softhsm_token(const kt::TempDir &dir, kt::RsaKey *key);

// Generate an RSA key pair inside the token labelled token (PIN 1234), as a
// production HSM does, labelled label with the one-byte id key_id; allowed,
// when not empty, is its private key's CKA_ALLOWED_MECHANISMS.
void generate_in_token(const std::string &label, CK_ULONG bits, const std::string &token, CK_BYTE key_id,
                       const std::vector<CK_MECHANISM_TYPE> &allowed);

// The test double's key (*key, the shared key) and certificate, PIN 1234 in dir->path("pin").
// Its mode is KIVO_P11_DOUBLE_MODE, set by each test.
void setup_double(const kt::TempDir &dir, kt::RsaKey *key);

kt::Bytes sha256_file(const std::string &path);

// A PEM public key for openssl from a 256-byte modulus (exponent 65537).
std::string pub_pem_from_modulus(const kt::TempDir &dir, const std::string &name, const kt::Bytes &n);

// The device's check: s^65537 mod n on 32-bit words, then PSS with salt 32.
bool device_accepts(const kt::Bytes &n, const kt::Bytes &digest, const std::uint8_t *sig);

// openssl's RSASSA-PSS (SHA-256, MGF1-SHA-256, salt 32) check of sig over a file.
bool openssl_accepts(const kt::TempDir &dir, const std::string &pub_pem, const std::string &data,
                     const std::uint8_t *sig);

}  // namespace p11t

#endif
