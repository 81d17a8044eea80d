// kivoimg's check of a signed image on arbitrary file contents, with the
// demo key: the file read as a signed image (its last 256 bytes sign the
// rest) and as a signature file, then the device-style check with the
// standard's range check. A signature it accepts must also verify on the
// integer facility's own exponentiation, lie below the modulus and not
// begin with 0x30.

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/rsa.h"
#include "fuzz_mp.h"
#include "fuzz_util.h"
#include "kivoimg/keys/kivoimg_key.h"
#include "kivoimg/sign/kivoimg_sign.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/images/kivoimg_verify.h"

namespace {

KivoKey g_key;

void check_accepted(const std::uint8_t *sig, const std::uint8_t *digest)
{
    std::uint8_t em[256];
    std::int32_t verified = 0;
    if (std::memcmp(sig, g_key.n, 256) >= 0 || sig[0] == 0x30U || !kf::mp_power(sig, g_key.n, em) ||
        pkcs_1_pss_decode_sha256(digest, 32U, em, 256U, 32U, 2048U, &verified) != 0 || verified != 1) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kf::quiet_stdout();
    if (iKivoLoadKey(KIVO_FUZZ_DEMO_KEY, false, &g_key) != KIVOIMG_OK) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string &path = kf::scratch_path("signed");
    if (!kf::write_scratch(path, data, size)) {
        return 0;
    }
    std::uint8_t digest[32];
    std::uint8_t sig[256];
    std::string reason;
    if (iKivoHashSignedFile(path.c_str(), digest, sig) == KIVOIMG_OK &&
        iKivoCheckSig(sig, digest, g_key.n, &reason) == KIVOIMG_OK) {
        check_accepted(sig, digest);
    }
    // The same bytes as a detached signature over an empty file's digest.
    if (iKivoReadSigFile(path.c_str(), sig, &reason) == KIVOIMG_OK) {
        static const std::uint8_t empty_digest[32] = {
            0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
            0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
        if (iKivoCheckSig(sig, empty_digest, g_key.n, &reason) == KIVOIMG_OK) {
            check_accepted(sig, empty_digest);
        }
    }
    std::remove(path.c_str());
    return 0;
}
