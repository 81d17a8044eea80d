// What the tokens of a PKCS#11 module hold: their labels and their RSA key pairs, with the URI for --key.
#ifndef KIVOIMG_TOKENS_H
#define KIVOIMG_TOKENS_H

#include <cstdint>
#include <string>
#include <vector>

#include "kivoimg/sign/kivo_p11.h"
#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/ground/kivoimg_result.h"

// One RSA key pair (or a public key alone) of a token.
struct KivoTokenKey {
    std::string label;
    std::string id;            // CKA_ID in hexadecimal
    std::uint32_t bits = 0U;
    std::string fingerprint;   // empty unless RSA-2048 with exponent 65537, the key devices check
    bool has_private = false;  // the private key was seen (a login shows it)
    bool pss = false;          // the token signs with RSA-PSS with this key
    bool raw = false;          // the token does raw RSA (CKM_RSA_X_509) with this key
    std::string uri;           // for --key
};

struct KivoTokenSlot {
    unsigned long slot = 0U;
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::vector<std::string> flags;   // "login required", "initialized", ...
    bool logged_in = false;
    std::string note;                 // why private keys are not listed, when they are not
    std::vector<KivoTokenKey> keys;
};

// Every slot with a token of the module (args->module_path, else p11-kit's
// proxy), logging in with the PIN (--pin-file, KIVO_PKCS11_PIN) where a
// token needs it and one was given. 0, or -1 after a message.
std::int32_t iKivoListTokens(const KivoP11Args *args, std::vector<KivoTokenSlot> *slots);

// An RFC 7512 URI value: unreserved characters as they are, others %XX.
std::string sKivoP11UriEscape(const std::uint8_t *bytes, std::size_t len, bool all);

// The listing described once: the "tokens" member of the --json document
// and the text lines that show it.
KivoResult tKivoTokensResult(const std::vector<KivoTokenSlot> &slots);

#endif
