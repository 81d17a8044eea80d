// What the token module's files share: PIN sources, object search and the key's numbers.
#ifndef KIVO_P11_INNER_H
#define KIVO_P11_INNER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

// The records of kivoimg/kivo_p11.h, which each of the three files includes.
struct KivoP11Args;
struct KivoP11Key;

// The module (kivo_p11.cpp): path, else p11-kit's proxy, into key->module.
// 0 or -1 after a message.
std::int32_t iP11LoadModule(const char *path, KivoP11Key *key);

// After C_SignInit, for a key that asks for its PIN on every signature
// (kivo_p11.cpp): the PIN again. 0, or -1 after a message.
std::int32_t iP11SignatureLogin(KivoP11Key *key);

// PIN sources (kivo_p11_pin.cpp).

// The PIN into key->pin, from the first source given. 0, or -1 after a
// message (none given or unusable).
std::int32_t iP11ObtainPin(const KivoP11Args *args, P11KitUri *uri, KivoP11Key *key);
// Wipe the PIN kept in the key record.
void vP11WipePin(KivoP11Key *key);
// Was a PIN given in any of the ways a PIN can be given?
bool bP11PinGiven(const KivoP11Args *args, P11KitUri *uri);
// Take the PIN out of the parsed URI, overwriting p11-kit's copy first.
void vP11DropUriPin(P11KitUri *uri);

// What a token shows of itself (kivo_p11_hint.cpp).

// A blank-padded text field of a token's information (label, serial,
// model), without its padding and with anything unprintable as '?'.
std::string sP11Text(const unsigned char *field, std::size_t len);

// Object search and the key's numbers (kivo_p11_find.cpp).

// A token's error as p11-kit words it, followed by its own name in
// parentheses (CKR_DEVICE_ERROR, ...; a vendor's code in hexadecimal), so
// that the user can look it up in the token's documentation.
std::string sP11Error(CK_RV rv);
// The key object went away (removed from the token while the run used it).
bool bP11KeyGone(CK_RV rv);

// Room for the modulus of any key a token may hold (up to 8192 bits), so
// that a wrong size is reported with its number of bits.
constexpr std::uint32_t MODULUS_MAX = 1024U;

constexpr std::uint32_t EXPONENT_MAX = 64U;

// The key's public numbers, most significant byte first.
struct P11RsaNumbers {
    std::uint8_t n[MODULUS_MAX];
    CK_ULONG n_len;
    std::uint8_t e[EXPONENT_MAX];
    CK_ULONG e_len;
};

// One attribute into buf (cap bytes). 0, -1 unavailable, -2 longer than cap.
std::int32_t iP11GetAttr(KivoP11Key *key, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, void *buf, CK_ULONG cap,
                         CK_ULONG *len);
// Find the one object that holds the key and read its numbers.
// 0, -1 none, -2 several, -3 unreadable, -4 not RSA, -5 search failed,
// -6 the URI names another kind of object for signing.
std::int32_t iP11FindKey(KivoP11Key *key, P11KitUri *uri, std::int32_t purpose, P11RsaNumbers *num);
// The device checks RSA-2048 with exponent 65537 only: the modulus into
// key->modulus. 0, -1 wrong size, -2 wrong exponent, after a message.
std::int32_t iP11CheckNumbers(const P11RsaNumbers *num, KivoP11Key *key);

#endif
