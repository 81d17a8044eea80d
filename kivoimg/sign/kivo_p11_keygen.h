// Key pairs made inside a PKCS#11 token, whose private key never leaves it.
#ifndef KIVO_P11_KEYGEN_H
#define KIVO_P11_KEYGEN_H

// An RSA-2048 key pair made inside a PKCS#11 token, where its private key
// stays: CKM_RSA_PKCS_KEY_PAIR_GEN, exponent 65537; the private key a token
// object that is private, sensitive, not extractable and can sign, the
// public key a token object that can verify; both with the label of the
// URI's object= (required) and one id, the URI's id= or else 8 fresh random
// bytes. Refused when the token already holds an object with that label or
// that id, so that the URI names the new key alone.

#include <cstdint>

#include "kivoimg/sign/kivo_p11.h"

// The new key pair as it may be shown.
struct KivoP11NewKey {
    std::uint8_t modulus[KIVO_RSA_BYTES];   // most significant byte first
    char uri_text[512];                         // the URI for messages, never with its PIN
};

// Make the key pair and fill *made. 0, or after a message:
//   -1 no object= in the URI (or it does not parse)  -2 the token could not
//   be opened or logged into (iKivoP11Open's message) -3 the label or id is
//   taken  -4 the token refused to make the pair  -5 the new public key is
//   not RSA-2048 with exponent 65537 (the pair is removed again)
std::int32_t iKivoP11Keygen(const KivoP11Args *args, KivoP11NewKey *made);

#endif
