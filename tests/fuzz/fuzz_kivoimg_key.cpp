// kivoimg's key loading on arbitrary file contents: configuration files, PEM
// public and private keys in every form it takes, encrypted ones included
// (with the passphrase of the seeds in KIVO_KEY_PASS, so that nothing waits
// at a prompt), and anything else. A key it accepts must be an RSA-2048
// modulus (top bit set), and a private key must come with its exponent.

#include <cstdlib>

#include "fuzz_util.h"
#include "kivoimg/keys/kivoimg_key.h"
#include "kivoimg/ground/kivoimg_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kf::quiet_stdout();
    setenv("KIVO_KEY_PASS", "fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string &path = kf::scratch_path("key");
    if (!kf::write_scratch(path, data, size)) {
        return 0;
    }
    for (const bool need_private : {false, true}) {
        KivoKey key;
        if (iKivoLoadKey(path.c_str(), need_private, &key) == KIVOIMG_OK) {
            if ((key.n[0] & 0x80U) == 0U || (need_private && !key.has_d)) {
                std::abort();
            }
        }
        vKivoWipeKey(&key);
    }
    std::remove(path.c_str());
    return 0;
}
