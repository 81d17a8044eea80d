// The signing road: the signer of the request's kind, a batch hashed and
// signed, the key wiped, then every output put in place.

#include "kivoimg/sign/kivoimg_road.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "crypto/sha256.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_hash.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/images/kivoimg_mistake.h"
#include "kivoimg/images/kivoimg_verify.h"
#include "kivoimg/keys/kivoimg_key.h"
#include "kivoimg/keys/kivoimg_keyguard.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/sign/kivo_p11.h"
#include "kivoimg/sign/kivo_p11_raw.h"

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
KivoExit iLoadKey(const KivoSignRequest *req, SignerKeys *k)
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
KivoExit iGuardKey(const KivoSignRequest *req, SignerKeys *k)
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
KivoExit iReadGiven(const std::vector<KivoSignEntry> &batch, SignerKeys *k)
{
    k->given.assign(batch.size() * KIVO_RSA_BYTES, 0U);
    for (std::size_t i = 0U; i < batch.size(); i++) {
        std::string reason;
        const char *path = batch[i].given_sig.c_str();
        const KivoExit i_ret = iKivoReadSigFile(path, &k->given[i * KIVO_RSA_BYTES], &reason);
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
KivoExit iNameGivenMistake(const KivoSignEntry &e, const std::uint8_t *digest, const std::uint8_t *sig,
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

// One image's two outputs while the batch runs.
struct StagedPair {
    KivoStagedOut *out = nullptr;
    KivoStagedOut *sig = nullptr;
};

// What the workers of one batch share.
struct BatchRun {
    const KivoSignRequest *req;
    const std::vector<KivoSignEntry> *batch;
    SignerKeys *k;
    std::vector<KivoSignedImg> *images;
    std::vector<StagedPair> staged;
    std::atomic<std::size_t> next{0U};
    std::atomic<bool> failed{false};
    // A token's session and an outside program make one signature at a time.
    std::mutex signer_turn;
    std::atomic<std::size_t> done{0U};
    std::atomic<std::uint64_t> bytes{0U};
    std::atomic<std::size_t> workers_left{0U};
};

// The signer that runs on one session or program: taken in turn.
bool bSignsInTurn(KivoSignerKind kind)
{
    switch (kind) {
    case KIVO_SIGNER_TOKEN:
    case KIVO_SIGNER_OUTSIDE:
        return true;
    case KIVO_SIGNER_EXPONENT:
    case KIVO_SIGNER_GIVEN:
        return false;
    }
    return true;
}

// Before entry i is signed: a named mistake of attach, then an image that
// is a signed or option-0 output, refused unless force.
KivoExit iRefuseMistake(const BatchRun *run, std::size_t i, const std::uint8_t *digest)
{
    const KivoSignEntry &e = (*run->batch)[i];
    const SignerKeys *k = run->k;
    KivoExit i_ret = KIVOIMG_OK;
    if (run->req->kind == KIVO_SIGNER_GIVEN) {
        i_ret = iNameGivenMistake(e, digest, &k->given[i * KIVO_RSA_BYTES], k->key.n);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKivoRefuseWrapped(e.image.c_str(), k->key.n, run->req->force);
    }
    return i_ret;
}

// Entry i's digest signed and checked; a token that hashes the image itself
// reads it back from OUT's temporary (out_fd), which holds the padded image.
KivoExit iSignEntry(BatchRun *run, std::size_t i, int out_fd, KivoSignedImg *si)
{
    KivoSigner signer = tSignerFor(run->req, *run->batch, i, run->k);
    signer.img_fd = out_fd;
    signer.img_len = si->img.padded_sz;
    std::unique_lock<std::mutex> turn(run->signer_turn, std::defer_lock);
    if (bSignsInTurn(run->req->kind)) {
        turn.lock();
    }
    return iKivoSignDigest(&signer, si->rep.digest, run->k->key.n, si->rep.sig, &si->rep.passes);
}

// Entry i's image read in pieces, each hashed and written to OUT's
// temporary as it comes. KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iStreamEntry(BatchRun *run, std::size_t i, int out_fd, KivoHash *out_hash, KivoSignedImg *si)
{
    const KivoSignEntry &e = (*run->batch)[i];
    // OUT's own digest goes on in out_hash, over the signature.
    return iKivoCopyImgHashed(e.image.c_str(), &si->img, out_fd, e.out.c_str(), si->rep.digest, out_hash,
                              &run->bytes);
}

// The log's line for each image of the batch, over the outputs to be
// written (their SHA-256 taken by the workers as they wrote them).
std::vector<KivoLogEntry> tLogLines(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch,
                                    const KivoSignResult *res)
{
    std::vector<KivoLogEntry> lines;
    KivoLogEntry base = req->log->base;
    base.fingerprint = sKivoFingerprintHex(res->auth_param_n);
    for (std::size_t i = 0U; i < batch.size(); i++) {
        if (req->kind == KIVO_SIGNER_GIVEN) {
            base.signer = batch[i].given_sig;
        }
        const KivoSignedImg &si = res->images[i];
        KivoLogEntry e = tKivoLogEntry(base, batch[i].image, si.img.img_sz, si.rep.digest, req->deterministic);
        e.outputs.push_back({batch[i].out, sToHex(si.out_sha256, sizeof si.out_sha256)});
        e.outputs.push_back({batch[i].sig, sToHex(si.sig_sha256, sizeof si.sig_sha256)});
        lines.push_back(e);
    }
    return lines;
}

// The signature after the image in OUT and alone in SIG, both synced; the
// SHA-256 of each output for the log (out_hash: OUT's padded image hashed so far).
KivoExit iFinishEntry(const KivoSignEntry &e, const StagedPair &st, int out_fd, int sig_fd, KivoHash *out_hash,
                      KivoSignedImg *si)
{
    const std::uint8_t *sig = si->rep.sig;
    vKivoHashAdd(out_hash, sig, KIVO_RSA_BYTES);
    const bool b_out_hashed = bKivoHashEnd(out_hash, si->out_sha256);
    if (!b_out_hashed || !bKivoHashPadded(sig, KIVO_RSA_BYTES, 0U, si->sig_sha256)) {
        vKivoErr("%s: cannot hash the output", e.out.c_str());
        return KIVOIMG_ERROR;
    }
    if (!bWriteAll(out_fd, sig, KIVO_RSA_BYTES)) {
        vKivoErr("%s: cannot write: %s", e.out.c_str(), std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    if (!bWriteAll(sig_fd, sig, KIVO_RSA_BYTES)) {
        vKivoErr("%s: cannot write: %s", e.sig.c_str(), std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    // Synced once the worker has no image left (vSealOwn): meanwhile the
    // disk writes these while the worker reads the next.
    vKivoStartWriteback(st.out);
    vKivoStartWriteback(st.sig);
    return KIVOIMG_OK;
}

// Entry i whole: outputs staged, the image streamed into OUT, the digest
// signed, the signature written. KIVOIMG_OK, KIVOIMG_INVALID (a given
// signature that does not pass) or KIVOIMG_ERROR, each after its message.
KivoExit iRunEntry(BatchRun *run, std::size_t i)
{
    const KivoSignEntry &e = (*run->batch)[i];
    StagedPair &st = run->staged[i];
    KivoSignedImg &si = (*run->images)[i];
    int out_fd = -1;
    int sig_fd = -1;
    if (iKivoStageOutput(e.out.c_str(), KivoOutKind::IMAGE, &st.out, &out_fd) != KIVOIMG_OK ||
        iKivoStageOutput(e.sig.c_str(), KivoOutKind::IMAGE, &st.sig, &sig_fd) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoHash out_hash;
    KivoExit i_ret = iStreamEntry(run, i, out_fd, &out_hash, &si);
    if (i_ret == KIVOIMG_OK && run->failed.load()) {
        return KIVOIMG_ERROR;   // another image failed: nothing more is signed
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iRefuseMistake(run, i, si.rep.digest);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iSignEntry(run, i, out_fd, &si);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iFinishEntry(e, st, out_fd, sig_fd, &out_hash, &si);
    }
    return i_ret;
}

// Note the run's first failure; its status decides the run's.
void vNoteFailure(BatchRun *run, std::atomic<KivoExit> *status, KivoExit i_ret)
{
    KivoExit ok = KIVOIMG_OK;
    if (!run->failed.exchange(true)) {
        status->compare_exchange_strong(ok, i_ret);
    }
}

// The worker's outputs synced, each before it can be put in place; none
// once the run has failed (they will not be placed).
void vSealOwn(BatchRun *run, const std::vector<std::size_t> &own, std::atomic<KivoExit> *status)
{
    std::vector<KivoStagedOut *> outs;
    for (const std::size_t i : own) {
        outs.push_back(run->staged[i].out);
        outs.push_back(run->staged[i].sig);
    }
    // Many small outputs: one sync of their file system first, instead of
    // one journal commit for each.
    if (outs.size() > 2U && !run->failed.load()) {
        vKivoSyncFileSystems(outs.data(), outs.size());
    }
    for (const std::size_t i : own) {
        if (run->failed.load()) {
            return;
        }
        const StagedPair &st = run->staged[i];
        if (iKivoSealStaged(st.out) != KIVOIMG_OK || iKivoSealStaged(st.sig) != KIVOIMG_OK) {
            vNoteFailure(run, status, KIVOIMG_ERROR);
        }
    }
}

// A worker: takes the next image until none is left. After a failure the
// rest are still read, so that each image that fails is named, but no more
// is written or signed.
void vBatchWorker(BatchRun *run, std::atomic<KivoExit> *status)
{
    std::vector<std::size_t> own;
    for (;;) {
        const std::size_t i = run->next.fetch_add(1U);
        if (i >= run->batch->size()) {
            break;
        }
        KivoExit i_ret = KIVOIMG_ERROR;
        if (run->failed.load()) {
            (void)iKivoStreamImg((*run->batch)[i].image.c_str(), &(*run->images)[i].img, nullptr);
        } else {
            i_ret = iRunEntry(run, i);
        }
        if (i_ret != KIVOIMG_OK) {
            // A given signature that does not pass: KIVOIMG_INVALID.
            vNoteFailure(run, status, i_ret);
            vKivoDropStaged(run->staged[i].out);
            vKivoDropStaged(run->staged[i].sig);
            run->staged[i] = StagedPair();
        } else {
            own.push_back(i);
        }
        run->done.fetch_add(1U);
    }
    vSealOwn(run, own, status);
    run->workers_left.fetch_sub(1U);
}

// Images done of the total and the rate, on standard error, over the
// previous line; the cursor left at its start, so that a message printed
// meanwhile begins a line of its own over it.
void vShowProgress(const BatchRun *run, const std::chrono::steady_clock::time_point &start)
{
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mb = static_cast<double>(run->bytes.load()) / 1e6;
    std::fprintf(stderr, "\r%zu of %zu images, %.1f MB/s\x1b[K\r", run->done.load(), run->batch->size(),
                 (secs > 0.0) ? mb / secs : 0.0);
    std::fflush(stderr);
}

// How often the progress line is redrawn.
constexpr std::chrono::milliseconds PROGRESS_EVERY(200);

// The workers on n_jobs threads (at most one per image; the calling thread
// is one of them, or draws the progress line). A thread that cannot be
// started leaves its images to the others.
KivoExit iRunWorkers(BatchRun *run, unsigned n_jobs)
{
    const std::size_t n = run->batch->size();
    const std::size_t n_threads = std::min<std::size_t>(std::max(n_jobs, 1U), n);
    const bool b_progress = run->req->b_progress;
    std::atomic<KivoExit> status(KIVOIMG_OK);
    std::vector<std::thread> workers;
    run->workers_left.store(n_threads);
    for (std::size_t t = b_progress ? 0U : 1U; t < n_threads; t++) {
        try {
            workers.emplace_back(vBatchWorker, run, &status);
        } catch (const std::system_error &) {
            run->workers_left.fetch_sub(1U);
        }
    }
    if (b_progress) {
        const auto start = std::chrono::steady_clock::now();
        if (workers.empty()) {
            run->workers_left.fetch_add(1U);
            vBatchWorker(run, &status);
        }
        while (run->workers_left.load() > 0U) {
            vShowProgress(run, start);
            std::this_thread::sleep_for(PROGRESS_EVERY);
        }
        vShowProgress(run, start);
        std::fputs("\n", stderr);
    } else {
        vBatchWorker(run, &status);
    }
    for (std::thread &w : workers) {
        w.join();
    }
    return status.load();
}

void vDropAll(std::vector<StagedPair> *staged)
{
    for (StagedPair &st : *staged) {
        vKivoDropStaged(st.out);
        vKivoDropStaged(st.sig);
    }
    staged->clear();
}

// Every OUT and SIG of the batch put in place at once, all or none, after
// the log's lines are synced; when they cannot be placed, the log says so.
KivoExit iPlaceAll(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, const KivoSignResult *res,
                   std::vector<StagedPair> *staged)
{
    const bool b_log = req->log != nullptr && req->log->path != nullptr;
    std::vector<KivoLogEntry> logged;
    if (b_log) {
        logged = tLogLines(req, batch, res);
        if (iKivoLogAppend(req->log, logged) != KIVOIMG_OK) {
            vDropAll(staged);
            return KIVOIMG_ERROR;
        }
    }
    std::vector<KivoStagedOut *> outs;
    for (const StagedPair &st : *staged) {
        outs.push_back(st.out);
        outs.push_back(st.sig);
    }
    const KivoExit i_ret = iKivoPlaceStaged(outs.data(), outs.size());
    vDropAll(staged);
    if (i_ret != KIVOIMG_OK && b_log) {
        vKivoLogNotPlaced(req->log, logged);
    }
    return i_ret;
}

// Steps 1 to 5: signed, and the key gone, whatever the outcome; the
// outputs staged in *staged.
KivoExit iSignAndRelease(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, unsigned n_jobs,
                         KivoSignResult *res, BatchRun *run)
{
    SignerKeys k;
    KivoExit i_ret = iLoadKey(req, &k);
    if (i_ret != KIVOIMG_OK) {
        return i_ret;
    }
    i_ret = iGuardKey(req, &k);
    if (i_ret == KIVOIMG_OK && req->kind == KIVO_SIGNER_GIVEN) {
        i_ret = iReadGiven(batch, &k);
    }
    res->images.assign(batch.size(), KivoSignedImg{});
    run->k = &k;
    run->staged.assign(batch.size(), StagedPair());
    if (i_ret == KIVOIMG_OK) {
        i_ret = iRunWorkers(run, n_jobs);
    }
    run->k = nullptr;
    std::memcpy(res->auth_param_n, k.key.n, sizeof res->auth_param_n);
    res->shown_key = bKivoP11IsUri(req->key) ? std::string(k.tok.uri_text) : std::string(req->key);
    if (req->log != nullptr) {
        vLogSigner(req, &k, &req->log->base);
    }
    vReleaseSigner(&k);
    if (i_ret != KIVOIMG_OK) {
        vDropAll(&run->staged);
    }
    return i_ret;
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

KivoExit iKivoSignBatch(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, unsigned n_jobs,
                        KivoSignResult *result)
{
    result->images.clear();
    const char *fault = pKivoRequestFault(req);
    if (fault != nullptr) {
        vKivoErr("%s", fault);
        return KIVOIMG_ERROR;
    }
    BatchRun run;
    run.req = req;
    run.batch = &batch;
    run.k = nullptr;
    run.images = &result->images;
    KivoExit i_ret = iSignAndRelease(req, batch, n_jobs, result, &run);
    if (i_ret == KIVOIMG_OK) {
        i_ret = iPlaceAll(req, batch, result, &run.staged);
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
