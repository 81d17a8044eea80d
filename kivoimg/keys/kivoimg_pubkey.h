// kivoimg pubkey's forms of a public key: PEM, DER, modulus digits, C header, JSON.
#ifndef KIVOIMG_PUBKEY_H
#define KIVOIMG_PUBKEY_H

// The forms in which kivoimg pubkey gives a public key to a device, a fuse
// or another tool:
//   pem, der  the SubjectPublicKeyInfo (as `openssl rsa -pubout` writes it);
//   modulus   the 512 lower-case hexadecimal digits of AUTH_PARAM_N, no 0x;
//   c         a C header holding the modulus least significant byte first,
//             the order in which the device's fixed-width public operation
//             takes it, the exponent and the fingerprint;
//   json      all of these figures in one schema-1 JSON document.
// --digest gives instead the SHA-256 of the form's bytes: the PEM text, the
// DER, the modulus's 256 big-endian bytes, or its 256 device-order bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/ground/kivoimg_result.h"

enum KivoPubForm : std::int32_t {
    KIVO_PUB_PEM = 0,
    KIVO_PUB_DER = 1,
    KIVO_PUB_MODULUS = 2,
    KIVO_PUB_C = 3,
    KIVO_PUB_JSON = 4,
};

constexpr const char *KIVO_PUB_C_NAME = "kivo_auth_param_n";

// The form named by --format. False for an unknown name.
bool bKivoPubForm(const char *name, std::int32_t *form);

// Is name usable as the header's symbol in C and in C++ (letters, digits
// and '_', not starting with a digit, not a keyword of either language, not
// reserved to the implementation, main, or a name compilers predefine)?
bool bKivoCIdentifier(const char *name);

// The public key's figures described once as items: members of the json
// form's document (no text: the other forms are their own bytes).
KivoResult tKivoPubResult(const std::uint8_t *n);

// The json form: one schema-1 document of every figure above.
KivoJson tKivoPubJson(const std::uint8_t *n);

// The form's bytes for the modulus n (256 bytes, most significant first);
// name is the C header's symbol.
std::vector<std::uint8_t> tKivoPubForm(const std::uint8_t *n, std::int32_t form, const std::string &name);

// The 64 lower-case hexadecimal digits of the SHA-256 of the form's bytes,
// as --digest prints them (not for json).
std::string sKivoPubDigest(const std::uint8_t *n, std::int32_t form);

#endif
