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
#include "kivoimg/keys/kivoimg_keyguard.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/sign/kivo_p11.h"
#include "kivoimg/sign/kivo_p11_raw.h"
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

// The key a run may sign with: the one expected (on the command line and in
// the manifest), the demo key only when allowed, and a token asked for a
// reproducible signature able to give raw RSA with it.
int iGuardKey(const KivoSignRequest *req, SignerKeys *k)
{
    // A token's URI as it may be shown: without its PIN.
    const char *shown = bKivoP11IsUri(req->key) ? k->tok.uri_text : req->key;
    if (iKivoCheckExpectedKey(req->expect_fp, k->key.n, shown) != KIVOIMG_OK ||
        iKivoRefuseDemoKey(k->key.n, req->allow_demo, shown) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (req->deterministic && req->kind == KIVO_SIGNER_TOKEN && iKivoP11CheckRaw(&k->tok) != 0) {
        return KIVOIMG_ERROR;
    }
    return iKivoCheckExpectedKey(req->manifest_fp, k->key.n, shown);
}

// Who signs, as a log line names it: the key file, the token's URI without
// any PIN, the program; a given signature's file is each line's own. No
// default, so that a new kind does not compile until it is placed here.
void vLogSigner(const KivoSignRequest *req, const SignerKeys *k, KivoLogEntry *b)
{
    switch (req->kind) {
    case KIVO_SIGNER_EXPONENT:
        b->signer_kind = "file";
        b->signer = req->key;
        return;
    case KIVO_SIGNER_TOKEN:
        b->signer_kind = "token";
        b->signer = sKivoP11UriWithoutPin(k->tok.uri_text);
        return;
    case KIVO_SIGNER_OUTSIDE:
        b->signer_kind = "program";
        b->signer = req->outside.program;
        return;
    case KIVO_SIGNER_GIVEN:
        b->signer_kind = "attached";
        return;
    }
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
        s.deterministic = req->deterministic;
        return s;
    }
    case KIVO_SIGNER_TOKEN: {
        KivoSigner s = tKivoSigner(req->kind, k->tok.uri_text);
        s.token = &k->tok;
        s.deterministic = req->deterministic;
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

// The log's line for each image of the batch, over the outputs to be written.
std::vector<KivoLogEntry> tLogLines(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch,
                                    const KivoSignResult *res, const std::vector<KivoOutFile> &files)
{
    std::vector<KivoLogEntry> lines;
    KivoLogEntry base = req->log->base;
    base.fingerprint = sKivoFingerprintHex(res->auth_param_n);
    for (std::size_t i = 0U; i < batch.size(); i++) {
        if (req->kind == KIVO_SIGNER_GIVEN) {
            base.signer = batch[i].given_sig;
        }
        const KivoImg &img = res->images[i].img;
        lines.push_back(tKivoLogEntry(base, batch[i].image, img.img_sz, res->images[i].rep.digest, &files[2U * i],
                                      2U, req->deterministic));
    }
    return lines;
}

// Every OUT and SIG of the batch in one all-or-none write, after the log's
// lines are synced; when they cannot be placed, the log says so.
int iPlaceAll(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, const KivoSignResult *res)
{
    std::vector<KivoOutFile> files;
    for (std::size_t i = 0U; i < batch.size(); i++) {
        const KivoImg &img = res->images[i].img;
        const std::uint8_t *sig = res->images[i].rep.sig;
        files.push_back({batch[i].out.c_str(), img.buf, img.img_sz, img.zeros, sig, KIVO_RSA_BYTES});
        files.push_back({batch[i].sig.c_str(), sig, KIVO_RSA_BYTES, 0U, nullptr, 0U});
    }
    const bool b_log = req->log != nullptr && req->log->path != nullptr;
    std::vector<KivoLogEntry> logged;
    if (b_log) {
        logged = tLogLines(req, batch, res, files);
        if (iKivoLogAppend(req->log, logged) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    const int i_ret = iWriteOutputs(files.data(), files.size(), &KIVO_OUT_PUBLIC);
    if (i_ret != KIVOIMG_OK && b_log) {
        vKivoLogNotPlaced(req->log, logged);
    }
    return i_ret;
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
    i_ret = iGuardKey(req, &k);
    if (i_ret == KIVOIMG_OK && req->kind == KIVO_SIGNER_GIVEN) {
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
    if (req->log != nullptr) {
        vLogSigner(req, &k, &req->log->base);
    }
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

const char *pKivoRequestFault(const KivoSignRequest *req)
{
    if (!req->deterministic) {
        return req->allow_raw ? "--allow-raw-rsa goes with --deterministic and a key in a token" : nullptr;
    }
    switch (req->kind) {
    case KIVO_SIGNER_GIVEN:
    case KIVO_SIGNER_OUTSIDE:
        return "--deterministic needs kivoimg to choose the salt, and here the signature is made elsewhere";
    case KIVO_SIGNER_EXPONENT:
        return req->allow_raw ? "--allow-raw-rsa is for a key in a token; a key file signs deterministically "
                                "without it"
                              : nullptr;
    case KIVO_SIGNER_TOKEN:
        return req->allow_raw ? nullptr
                              : "--deterministic with a key in a token asks the token for raw RSA "
                                "(CKM_RSA_X_509), which lets whoever holds the PIN sign anything; most HSM "
                                "policies forbid it. Give --allow-raw-rsa as well if yours allows it";
    }
    return nullptr;
}

int iKivoSignBatch(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, unsigned n_jobs,
                   KivoSignResult *result)
{
    result->images.clear();
    const char *fault = pKivoRequestFault(req);
    if (fault != nullptr) {
        vKivoErr("%s", fault);
        return KIVOIMG_ERROR;
    }
    int i_ret = iSignAndRelease(req, batch, n_jobs, result);
    if (i_ret == KIVOIMG_OK) {
        i_ret = iPlaceAll(req, batch, result);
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
