// Keys in PKCS#11 tokens for kivoimg: open a key named by a URI, read its modulus, sign with it.
#ifndef KIVO_P11_H
#define KIVO_P11_H

#include <cstdint>
#include <string>

#include <p11-kit/pkcs11.h>

#include "crypto/rsa_pss.h"

// RSA-2048 keys held in a PKCS#11 token, reached through p11-kit.
//
// A key is named by an RFC 7512 URI ("pkcs11:token=fw;object=release-2026").
// The module is the one the caller names (--pkcs11-module), else the URI's
// module-path, else p11-kit's proxy, which offers every module the system has
// registered. The PIN comes from --pin-file, else the URI's pin-source
// (file:...) or pin-value, else the environment variable KIVO_PKCS11_PIN; it
// is read only when the token needs a login, never printed, and wiped right
// after the login (or, for a key that wants the PIN for every signature,
// after the last signature).
//
// Every failure prints one line on standard error (kivoimg's error line) and
// returns a negative code of its own.

constexpr std::uint32_t KIVO_P11_PIN_MAX = 256U;

// What the command line names.
struct KivoP11Args {
    const char *uri;          // "pkcs11:..."
    const char *module_path;  // --pkcs11-module, or null
    const char *pin_file;     // --pin-file, or null
};

// What the key is opened for: signing needs the private key, checking only
// the modulus.
constexpr std::int32_t KIVO_P11_FOR_VERIFY = 0;
constexpr std::int32_t KIVO_P11_FOR_SIGN = 1;
// For making a key pair: a read-write session and a login, no key searched.
constexpr std::int32_t KIVO_P11_FOR_KEYGEN = 2;

// An open session on the token that holds the key. iKivoP11Open zeroes and
// fills it (and releases it again when it fails); vKivoP11Close releases it.
struct KivoP11Key {
    CK_FUNCTION_LIST *module;
    std::uint8_t module_kind;       // 0 none, 1 loaded from a path, 2 p11-kit's proxy
    CK_SESSION_HANDLE session;
    std::uint8_t session_open;
    std::uint8_t logged_in;
    CK_OBJECT_HANDLE priv_key;      // CK_INVALID_HANDLE when opened for checking
    CK_MECHANISM_TYPE mech;         // CKM_RSA_PKCS_PSS, or CKM_SHA256_RSA_PKCS_PSS
    std::uint8_t always_auth;       // the key wants the PIN again for each signature
    std::uint8_t modulus[KIVO_RSA_BYTES];  // most significant byte first
    char pin[KIVO_P11_PIN_MAX + 1U];           // kept only while always_auth is set
    std::uint32_t pin_len;
    char uri_text[512];             // the URI for messages, never with its PIN
};

// Load the module, find the one token and the one key the URI names, log in
// when needed, and read the modulus, which must be RSA-2048 with public
// exponent 65537. For signing, also choose the PSS mechanism.
//   -1 bad arguments           -2 malformed URI          -3 module not loadable
//   -4 no matching token       -5 several tokens match   -6 session refused
//   -7 no PIN or unusable PIN  -8 wrong PIN              -9 PIN locked
//   -10 login refused          -11 no matching key       -12 several keys match
//   -13 not an RSA key, its numbers unreadable, or the token cannot be searched
//   -14 modulus not 2048 bits
//   -15 exponent not 65537     -16 the token offers no RSA-PSS signing
std::int32_t iKivoP11Open(const KivoP11Args *args, std::int32_t purpose, KivoP11Key *key);

// Ask the token for the RSASSA-PSS signature (SHA-256, MGF1-SHA-256, salt 32)
// of digest, the SHA-256 of data. With CKM_RSA_PKCS_PSS the token signs the
// digest; with CKM_SHA256_RSA_PKCS_PSS it hashes data itself. sig receives
// 256 bytes, most significant first.
//   -1 bad arguments  -2 mechanism refused  -3 per-signature login refused
//   -4 signing failed -5 the signature is not 256 bytes long
// For a token that hashes the data itself, data_len bytes of data are
// followed by zeros zero bytes (the padding, never held).
std::int32_t iKivoP11Sign(KivoP11Key *key, const std::uint8_t *digest, const std::uint8_t *data,
                          std::uint32_t data_len, std::uint8_t *sig, std::uint32_t zeros = 0U);

// The same, with the data the first len bytes of the file open as fd (read
// with pread, the file's offset untouched).
std::int32_t iKivoP11SignFd(KivoP11Key *key, const std::uint8_t *digest, int fd, std::uint32_t len,
                            std::uint8_t *sig);

// Log out, close the session, finalise and release the module, wipe the PIN.
// Safe on a record that iKivoP11Open left half-filled, and twice.
void vKivoP11Close(KivoP11Key *key);

// Is text a PKCS#11 URI (begins with "pkcs11:")?
bool bKivoP11IsUri(const char *text);

// A key's URI as a record keeps it: without pin-value and without
// pin-source, whose file a record has no business naming ("pkcs11:" when
// the text does not parse).
std::string sKivoP11UriWithoutPin(const char *text);

#endif
