// kivoimg keygen for key files: generate, encode, write all files or none.

#include "kivoimg/keys/kivoimg_keygen.h"

#include <cstring>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/secure_wipe.h"
#include "crypto/rsa_pss.h"
#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/keys/kivoimg_keycrypt.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

// Makes a new RSA key in memory, encodes its private, configuration and public forms, and hands
// them to iWriteOutputs in one call. iKivoKeygenFiles drives this: pGenerate supplies the
// libcrypto key, and each later step runs only while the status is still KIVOIMG_OK, so a failed
// encoding writes nothing. The two refusal checks only look at paths and touch no key, so they can
// run before the generator. iKivoWritePubPem writes a public key alone, from its modulus.
constexpr unsigned KEYGEN_BITS = 2048U;

// A new RSA-2048 key with exponent 65537; null after a message.
EVP_PKEY *pGenerate()
{
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *e = BN_new();
    // The && chain stops at the first failure, so a null ctx or e is never used, and pkey is
    // filled only by the last call.
    const bool b_ok = ctx != nullptr && e != nullptr && BN_set_word(e, KIVO_RSA_PUBLIC_EXPONENT) == 1 &&
                      EVP_PKEY_keygen_init(ctx) == 1 &&
                      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(KEYGEN_BITS)) == 1 &&
                      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &pkey) == 1;
    // The set1 call leaves e owned by this function, so it is freed here on success and failure
    // alike.
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    if (!b_ok) {
        EVP_PKEY_free(pkey);
        // Drops libcrypto's queued errors so that a later call's error check does not pick them
        // up.
        ERR_clear_error();
        vKivoErr("cannot generate an RSA-2048 key");
        return nullptr;
    }
    return pkey;
}

}  // namespace

std::string sKivoKeygenPath(const char *name, const char *suffix)
{
    // The suffix brings its own dot: "dev" with ".pub.pem" gives "dev.pub.pem".
    return std::string(name) + suffix;
}

KivoExit iKivoKeygenFiles(const KivoKeygenPlan *plan, KivoKey *key)
{
    // Cleared first, so the caller finds zeros rather than stale bytes in *key if generation
    // fails.
    std::memset(key, 0, sizeof *key);
    EVP_PKEY *pkey = pGenerate();
    if (pkey == nullptr) {
        return KIVOIMG_ERROR;
    }
    KivoSecret pem;
    KivoSecret cfg;
    KivoExit i_ret = iKivoKeyFromPkey("the new key", pkey, true, key);
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKivoPkcs8Pem(pkey, plan->pass, &pem);
    }
    // Both users of pkey are done, whatever their result; the steps below work from *key and the
    // encoded buffers.
    EVP_PKEY_free(pkey);
    if (i_ret == KIVOIMG_OK && plan->write_cfg && !bKivoCfgText(key, plan->prot_option, plan->img_ver, &cfg)) {
        vKivoErr("the configuration text does not fit its buffer");
        i_ret = KIVOIMG_ERROR;
    }
    if (i_ret == KIVOIMG_OK) {
        const std::string pub = sKivoSpkiPem(key->n);
        const std::string priv_path = sKivoKeygenPath(plan->name, ".pem");
        const std::string cfg_path = sKivoKeygenPath(plan->name, ".cfg");
        const std::string pub_path = sKivoKeygenPath(plan->name, ".pub.pem");
        // The entries hold bare pointers into the strings and buffers above, which must therefore
        // outlive iWriteOutputs. Without a configuration only two of the three slots are filled,
        // and count says so.
        KivoOutFile files[3];
        std::size_t count = 0U;
        files[count++] = {priv_path.c_str(), pem.data(), pem.size(), 0U, nullptr, 0U};
        if (plan->write_cfg) {
            files[count++] = {cfg_path.c_str(), cfg.data(), cfg.size(), 0U, nullptr, 0U};
        }
        files[count++] = {pub_path.c_str(), reinterpret_cast<const std::uint8_t *>(pub.data()), pub.size(), 0U,
                          nullptr, 0U, KIVO_MODE_PUBLIC};
        // The private files 0600; every file or none, not over existing ones
        // unless forced.
        const KivoOutMode how = {KivoOutKind::SECRET, !plan->force};
        i_ret = iWriteOutputs(files, count, &how);
    }
    return i_ret;
}

KivoExit iKivoRefuseExisting(const char *const *paths, std::size_t count, bool force)
{
    for (std::size_t i = 0U; i < count && !force; i++) {
        struct stat st;
        // lstat does not follow links, so even a dangling symbolic link counts as an existing
        // output.
        if (lstat(paths[i], &st) == 0) {
            vKivoErr("%s: already exists; give --force to replace it", paths[i]);
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

KivoExit iKivoRefuseStaleCfg(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0) {
        vKivoErr("%s: already exists and holds another key; an encrypted key is written without it unless "
                 "--config is given: remove it or give --config",
                 path);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

KivoExit iKivoWritePubPem(const std::uint8_t *n, const std::string &path, bool force)
{
    const std::string pub = sKivoSpkiPem(n);
    const KivoOutFile f = {path.c_str(), reinterpret_cast<const std::uint8_t *>(pub.data()), pub.size(), 0U, nullptr,
                           0U, KIVO_MODE_PUBLIC};
    const KivoOutMode how = {KivoOutKind::PUBLIC, !force};
    return iWriteOutputs(&f, 1U, &how);
}
