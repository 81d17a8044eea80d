// Raw RSA in a token (CKM_RSA_X_509) over kivoimg's own PSS encoding, for reproducible signatures.
#ifndef KIVO_P11_RAW_H
#define KIVO_P11_RAW_H

// A token's PSS mechanisms draw their own salt, so a reproducible signature
// asks the token for the bare private-key operation on an encoded message
// kivoimg made. Raw RSA lets whoever holds the PIN sign anything at all, so
// most HSM policies forbid it: kivoimg uses it only when asked twice
// (--deterministic --allow-raw-rsa).

#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "kivoimg/sign/kivo_p11.h"

// Does the slot offer mech for signing?
bool bKivoP11SlotSigns(CK_FUNCTION_LIST *module, CK_SLOT_ID slot, CK_MECHANISM_TYPE mech);

// Does the key object allow mech? A key without CKA_ALLOWED_MECHANISMS
// allows every mechanism of its type.
bool bKivoP11KeyAllows(KivoP11Key *key, CK_OBJECT_HANDLE obj, CK_MECHANISM_TYPE mech);

// Before anything is signed: the open signing key can do CKM_RSA_X_509.
// 0, or -1 after a message naming the mechanism.
std::int32_t iKivoP11CheckRaw(KivoP11Key *key);

// sig = em ^ d mod n in the token (256 bytes each, most significant first).
// 0, or -1 after a message.
std::int32_t iKivoP11SignRaw(KivoP11Key *key, const std::uint8_t *em, std::uint8_t *sig);

#endif
