// PSS verification on arbitrary encodings, lengths and digests. Input: one
// byte of salt length, two bytes of modulus bits (big-endian), 32 bytes of
// digest, then the encoded message (of any length).

#include "crypto/rsa.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kf::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 35U) {
        return 0;
    }
    const std::uint32_t salt_len = data[0];
    const std::uint32_t mod_bits = (static_cast<std::uint32_t>(data[1]) << 8U) | data[2];
    const std::uint8_t *digest = data + 3;
    const std::uint8_t *em = data + 35;
    const auto em_len = static_cast<std::uint32_t>(size - 35U);
    std::int32_t verified = -10;
    const std::int32_t rc = pkcs_1_pss_decode_sha256(digest, 32U, em, em_len, salt_len, mod_bits, &verified);
    // Only a clean result may say "valid".
    if (verified != 0 && verified != 1) {
        std::abort();
    }
    if (rc != 0 && verified == 1) {
        std::abort();
    }
    return 0;
}
