// The one key the device takes, RSA-2048 with public exponent 65537, checked
// on its bare numbers: wherever they come from (a key file, a configuration,
// a token), without any library.
#ifndef KIVOIMG_RSAKEY_H
#define KIVOIMG_RSAKEY_H

#include <cstddef>
#include <cstdint>

#include "crypto/rsa_pss.h"

// The public exponent as keys carry it: big-endian, no leading zeros.
constexpr std::uint8_t KIVO_E_BYTES[] = {
    static_cast<std::uint8_t>(KIVO_RSA_PUBLIC_EXPONENT >> 16U),
    static_cast<std::uint8_t>(KIVO_RSA_PUBLIC_EXPONENT >> 8U),
    static_cast<std::uint8_t>(KIVO_RSA_PUBLIC_EXPONENT),
};
static_assert(KIVO_RSA_PUBLIC_EXPONENT < (1U << 24U) && KIVO_E_BYTES[0] != 0U, "three bytes hold the exponent");

// What the acceptance rule found in a key's public numbers, so that each
// key source (PEM file, configuration, token) words its own message.
struct KivoKeyCheck {
    std::uint32_t n_bits;    // significant bits of the modulus
    std::uint32_t e_bytes;   // significant bytes of the public exponent
    std::uint64_t e;         // the public exponent, when it fits 64 bits
};

// The acceptance rule's answer: its own type, never taken for a status.
enum class KivoKeyFit : std::uint8_t {
    ACCEPTED,
    NOT_2048,    // the modulus is not 2048 bits
    NOT_65537,   // the public exponent is not 65537
};
constexpr KivoKeyFit KIVO_KEY_ACCEPTED = KivoKeyFit::ACCEPTED;
constexpr KivoKeyFit KIVO_KEY_NOT_2048 = KivoKeyFit::NOT_2048;
constexpr KivoKeyFit KIVO_KEY_NOT_65537 = KivoKeyFit::NOT_65537;

// The one key the device checks: RSA-2048 with public exponent 65537. The
// numbers are big-endian of any length, leading zero bytes allowed; e null
// stands for a configuration, which names no exponent (the device's is
// 65537). When accepted, the 256 bytes of the modulus go to n_out (which
// may be n itself). The size is checked before the exponent.
KivoKeyFit eKivoCheckRsaKey(const std::uint8_t *n, std::size_t n_len, const std::uint8_t *e, std::size_t e_len,
                            KivoKeyCheck *found, std::uint8_t *n_out);

#endif
