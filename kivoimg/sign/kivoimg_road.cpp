// The signing road: the signer of the request's kind, a batch hashed and
// signed, the key wiped, then every output put in place.

#include "kivoimg/sign/kivoimg_road.h"

#include <cstring>
#include <utility>

#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/images/kivoimg_mistake.h"
#include "kivoimg/images/kivoimg_verify.h"
#include "kivoimg/keys/kivoimg_key.h"
#include "kivoimg/sign/kivo_p11.h"
#include "kivoimg/sign/kivoimg_manifest.h"

namespace {

// What a signer holds while the road runs.
struct SignerKeys {
    KivoKey key;
    KivoP11Key tok;
    bool b_token;
    std::vector<std::uint8_t> given;   // GIVEN: 256 bytes per entry
};

// Only the exponent and the token sign with KEY itself; the other kinds
// check against its public half.
bool bSignsWithKey(KivoSignerKind kind)
{
    switch (kind) {
    case KIVO_SIGNER_EXPONENT:
    case KIVO_SIGNER_TOKEN:
        return true;
    case KIVO_SIGNER_GIVEN:
    case KIVO_SIGNER_OUTSIDE:
        return false;
    }
    return false;
}

// KEY: a key file, or a key in a token whose session stays open for
// signing (only its modulus is kept when it checks).
int iLoadKey(const KivoSignRequest *req, SignerKeys *k)
{
    const bool b_private = bSignsWithKey(req->kind);
    k->b_token = false;
    if (!bKivoP11IsUri(req->key)) {
        return iKivoLoadKey(req->key, b_private, &k->key, req->pass_file);
    }
    std::memset(&k->key, 0, sizeof k->key);
    const KivoP11Args p11 = {req->key, req->pkcs11_module, req->pin_file};
    if (iKivoP11Open(&p11, b_private ? KIVO_P11_FOR_SIGN : KIVO_P11_FOR_VERIFY, &k->tok) != 0) {
        return KIVOIMG_ERROR;
    }
    std::memcpy(k->key.n, k->tok.modulus, KIVO_RSA_BYTES);
    if (b_private) {
        k->b_token = true;
    } else {
        vKivoP11Close(&k->tok);
    }
    return KIVOIMG_OK;
}

void vReleaseSigner(SignerKeys *k)
{
    if (k->b_token) {
        vKivoP11Close(&k->tok);
        k->b_token = false;
    }
    vKivoWipeKey(&k->key);
}

// attach: each entry's signature, read before any image. KIVOIMG_INVALID
// for a file of the wrong length.
int iReadGiven(const std::vector<KivoSignEntry> &batch, SignerKeys *k)
{
    k->given.assign(batch.size() * KIVO_RSA_BYTES, 0U);
    for (std::size_t i = 0U; i < batch.size(); i++) {
        std::string reason;
        const char *path = batch[i].given_sig.c_str();
        const int i_ret = iKivoReadSigFile(path, &k->given[i * KIVO_RSA_BYTES], &reason);
        if (i_ret == KIVOIMG_INVALID) {
            vKivoErr("%s: %s", path, reason.c_str());
        }
        if (i_ret != KIVOIMG_OK) {
            return i_ret;
        }
    }
    return KIVOIMG_OK;
}

// The signer of the request's kind for entry i; no default, so that a new
// kind does not compile until it is placed here.
KivoSigner tSignerFor(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, std::size_t i,
                      SignerKeys *k)
{
    switch (req->kind) {
    case KIVO_SIGNER_EXPONENT: {
        KivoSigner s = tKivoSigner(req->kind, req->key);
        s.auth_param_d = k->key.d;
        return s;
    }
    case KIVO_SIGNER_TOKEN: {
        KivoSigner s = tKivoSigner(req->kind, k->tok.uri_text);
        s.token = &k->tok;
        return s;
    }
    case KIVO_SIGNER_GIVEN: {
        KivoSigner s = tKivoSigner(req->kind, batch[i].given_sig.c_str());
        s.given_sig = &k->given[i * KIVO_RSA_BYTES];
        return s;
    }
    case KIVO_SIGNER_OUTSIDE: {
        KivoSigner s = tKivoSigner(req->kind, req->outside.program);
        s.outside = &req->outside;
        return s;
    }
    }
    return tKivoSigner(req->kind, req->key);
}

// attach: a given signature that fails over the padded image and is one of
// the named mistakes gets that message; any other failure is the signer's.
int iNameGivenMistake(const KivoSignEntry &e, const std::uint8_t *digest, const std::uint8_t *sig,
                      const std::uint8_t *auth_param_n)
{
    std::string reason;
    KivoVerdict verdict = KIVO_VERDICT_VALID;
    if (iKivoCheckSig(sig, digest, auth_param_n, &reason) != KIVOIMG_INVALID ||
        !bKivoNameMistake("attach", e.image.c_str(), KIVO_CHECK_IMAGE, sig, auth_param_n, &verdict, &reason)) {
        return KIVOIMG_OK;
    }
    vKivoErr("%s: %s", e.given_sig.c_str(), reason.c_str());
    return KIVOIMG_INVALID;
}

// Before anything is signed, each image: a named mistake of attach, then an
// image that is a signed or option-0 output, refused unless force.
int iRefuseMistakes(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, const SignerKeys *k,
                    const std::vector<KivoHashedImg> &hashed)
{
    for (std::size_t i = 0U; i < batch.size(); i++) {
        int i_ret = KIVOIMG_OK;
        if (req->kind == KIVO_SIGNER_GIVEN) {
            i_ret = iNameGivenMistake(batch[i], hashed[i].digest, &k->given[i * KIVO_RSA_BYTES], k->key.n);
        }
        if (i_ret == KIVOIMG_OK) {
            i_ret = iKivoRefuseWrapped(batch[i].image.c_str(), k->key.n, req->force);
        }
        if (i_ret != KIVOIMG_OK) {
            return i_ret;
        }
    }
    return KIVOIMG_OK;
}

// Every digest signed in turn on the one signer.
int iSignAll(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, SignerKeys *k,
             std::vector<KivoHashedImg> *hashed, std::vector<KivoSignReport> *reps)
{
    reps->resize(hashed->size());
    for (std::size_t i = 0U; i < hashed->size(); i++) {
        KivoHashedImg &h = (*hashed)[i];
        KivoSignReport &r = (*reps)[i];
        KivoSigner signer = tSignerFor(req, batch, i, k);
        signer.img = h.img.buf;
        signer.img_len = h.img.img_sz;
        signer.img_zeros = h.img.zeros;
        std::memcpy(r.digest, h.digest, sizeof r.digest);
        const int i_ret = iKivoSignDigest(&signer, r.digest, k->key.n, r.sig, &r.passes);
        if (i_ret != KIVOIMG_OK) {
            return i_ret;
        }
    }
    return KIVOIMG_OK;
}

// Every OUT and SIG of the batch in one all-or-none write.
int iPlaceAll(const std::vector<KivoSignEntry> &batch, const KivoSignResult *res)
{
    std::vector<KivoOutFile> files;
    for (std::size_t i = 0U; i < batch.size(); i++) {
        const KivoImg &img = res->images[i].img;
        const std::uint8_t *sig = res->images[i].rep.sig;
        files.push_back({batch[i].out.c_str(), img.buf, img.img_sz, img.zeros, sig, KIVO_RSA_BYTES});
        files.push_back({batch[i].sig.c_str(), sig, KIVO_RSA_BYTES, 0U, nullptr, 0U});
    }
    return iWriteOutputs(files.data(), files.size(), &KIVO_OUT_PUBLIC);
}

// Steps 1 to 5: signed, and the key gone, whatever the outcome.
int iSignAndRelease(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, unsigned n_jobs,
                    KivoSignResult *res)
{
    SignerKeys k;
    int i_ret = iLoadKey(req, &k);
    if (i_ret != KIVOIMG_OK) {
        return i_ret;
    }
    if (req->kind == KIVO_SIGNER_GIVEN) {
        i_ret = iReadGiven(batch, &k);
    }
    std::vector<KivoHashedImg> hashed;
    std::vector<KivoSignReport> reps;
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKivoHashImages(batch, n_jobs, &hashed);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iRefuseMistakes(req, batch, &k, hashed);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iSignAll(req, batch, &k, &hashed, &reps);
    }
    std::memcpy(res->auth_param_n, k.key.n, sizeof res->auth_param_n);
    res->shown_key = bKivoP11IsUri(req->key) ? std::string(k.tok.uri_text) : std::string(req->key);
    vReleaseSigner(&k);
    if (i_ret != KIVOIMG_OK) {
        vKivoFreeHashed(&hashed);
        return i_ret;
    }
    res->images.resize(hashed.size());
    for (std::size_t i = 0U; i < hashed.size(); i++) {
        // Moved: the image's bytes stay where they are.
        res->images[i].img = std::move(hashed[i].img);
        res->images[i].rep = reps[i];
    }
    return KIVOIMG_OK;
}

}  // namespace

int iKivoSignBatch(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, unsigned n_jobs,
                   KivoSignResult *result)
{
    result->images.clear();
    int i_ret = iSignAndRelease(req, batch, n_jobs, result);
    if (i_ret == KIVOIMG_OK) {
        i_ret = iPlaceAll(batch, result);
    }
    if (i_ret != KIVOIMG_OK) {
        vKivoFreeSignResult(result);
    }
    return i_ret;
}

void vKivoFreeSignResult(KivoSignResult *result)
{
    for (KivoSignedImg &s : result->images) {
        vKivoFreeImg(&s.img);
    }
    result->images.clear();
}
