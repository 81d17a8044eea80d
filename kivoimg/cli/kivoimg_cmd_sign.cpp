// kivoimg's signing subcommands: sign, attach and sign --manifest, and what they print.

#include "kivoimg/cli/kivoimg_cli.h"
#include "kivoimg/ground/kivoimg_result.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/sign/kivoimg_manifest.h"

namespace {

// One signed image: what was read, what was signed, what was written.
KivoResult tSignedResult(const char *image, const KivoImg *img, const KivoSignReport *rep, const char *out,
                         const char *sig)
{
    KivoJson taken;
    vImgMembers(image, img, &taken);
    const std::string digest = sToHex(rep->digest, sizeof rep->digest);
    const std::uint64_t out_size = static_cast<std::uint64_t>(img->padded_sz) + KIVO_RSA_BYTES;
    const std::string again =
        (rep->passes > 1U) ? "signed " + std::to_string(rep->passes) + " times: a signature began with 0x30\n" : "";
    KivoResult r;
    r.push_back({"", taken,
                 std::string(image) + ": " + img->kind_text + ", " + std::to_string(img->img_sz) +
                     " bytes taken, padded to " + std::to_string(img->padded_sz) + " (alignment " +
                     std::to_string(img->align_sz) + ")\n"});
    r.push_back({"digest", digest, "sha256 of the padded image: " + digest + "\n"});
    r.push_back({"signature", sToHex(rep->sig, sizeof rep->sig), ""});
    r.push_back({"passes", rep->passes, again});
    r.push_back({"out", out, ""});
    r.push_back({"out_size", out_size, ""});
    r.push_back({"sig", sig,
                 std::string("signature verified with the device check; wrote ") + out + " (" +
                     std::to_string(out_size) + " bytes) and " + sig + " (256 bytes)\n"});
    return r;
}

// What makes the signature, chosen once: attach takes one made elsewhere;
// sign runs the user's program with --signer, asks a token for a key there,
// else raises to the private exponent.
KivoSignerKind eSignerKind(const Args *a, bool b_attach)
{
    if (b_attach) {
        return KIVO_SIGNER_GIVEN;
    }
    if (a->signer != nullptr) {
        return KIVO_SIGNER_OUTSIDE;
    }
    return bKivoP11IsUri(a->key) ? KIVO_SIGNER_TOKEN : KIVO_SIGNER_EXPONENT;
}

// --signer's program, arguments and time limit.
KivoExit iOutsideSigner(const Args *a, KivoOutsideSigner *outside)
{
    std::uint32_t timeout_s = KIVO_SIGNER_TIMEOUT_DEFAULT_S;
    if (a->signer_timeout != nullptr && !bKivoParseSignerTimeout(a->signer_timeout, &timeout_s)) {
        vKivoErr("%s: --signer-timeout %s: give whole seconds from 1 to %u", a->sub->name, a->signer_timeout,
                 static_cast<unsigned>(KIVO_SIGNER_TIMEOUT_MAX_S));
        return KIVOIMG_ERROR;
    }
    *outside = {a->signer, a->signer_args.data(), a->signer_args.size(), timeout_s};
    return KIVOIMG_OK;
}

// The signing log of the options: the file, and what every line of the run
// shares from the command line (option names, never their values).
KivoLogRun tLogRun(const Args *a)
{
    KivoLogRun run;
    run.path = pKivoLogPath(a->log);
    run.base.command = a->sub->name;
    for (const char *g : a->given) {
        run.base.options.push_back(std::string("--") + g);
    }
    return run;
}

// The log must be none of the run's files: not the key, pass or PIN file
// (and manifest) in run_ins, nor any image, signature, OUT or SIG.
KivoExit iLogApart(const KivoLogRun *log, const char *const *run_ins, std::size_t n_ins,
                   const std::vector<KivoSignEntry> &batch)
{
    if (iKivoLogApart(log->path, run_ins, n_ins, "an input") != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    for (const KivoSignEntry &e : batch) {
        const char *const outs[] = {e.out.c_str(), e.sig.c_str()};
        const char *const ins[] = {e.image.c_str(), e.given_sig.empty() ? nullptr : e.given_sig.c_str()};
        if (iKivoLogApart(log->path, outs, 2U, "an output") != KIVOIMG_OK ||
            iKivoLogApart(log->path, ins, 2U, "an input") != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

// The chain head after the run's lines, as the next line will carry it.
void vAddLogHead(const KivoLogRun *run, KivoResult *r)
{
    if (run->path != nullptr) {
        r->push_back({"log_head", run->head, "log: " + run->head + "\n"});
    }
}

// The signing request of the options, with key as the key and log as its log.
KivoExit iSignRequest(const Args *a, KivoSignerKind kind, const char *key, KivoLogRun *log, KivoSignRequest *req)
{
    *req = {kind, key, a->pass_file, a->pkcs11_module, a->pin_file, {}, a->expect_fp, nullptr,
            a->allow_demo, a->deterministic, a->allow_raw, a->force, log};
    if (iCheckP11Opts(a) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const char *fault = pKivoRequestFault(req);
    if (fault != nullptr) {
        return iUsageError(a, fault);
    }
    return (kind == KIVO_SIGNER_OUTSIDE) ? iOutsideSigner(a, &req->outside) : KIVOIMG_OK;
}

// sign and attach: the same road with the signer of their kind.
KivoExit iSignRoad(const Args *a, KivoSignerKind kind)
{
    const bool b_given = (kind == KIVO_SIGNER_GIVEN);
    const std::size_t want = b_given ? 4U : 3U;
    if (a->key == nullptr) {
        return iUsageError(a, "--key KEY is required");
    }
    if (a->files.size() != want) {
        return iUsageError(a, "wrong number of files");
    }
    const char *image = a->files[0];
    const char *out = a->files[want - 2U];
    const char *sig_file = a->files[want - 1U];
    const char *const outs[] = {out, sig_file};
    const char *const ins[] = {a->key,        image,       b_given ? a->files[1] : nullptr, a->pass_file,
                               a->pin_file, pCodeFile(a->pkcs11_module), pCodeFile(a->signer)};
    const std::vector<KivoSignEntry> batch = {{image, out, sig_file, b_given ? a->files[1] : ""}};
    const char *const run_ins[] = {a->key, a->pass_file, a->pin_file};
    KivoLogRun log = tLogRun(a);
    if (iKivoCheckOutputs(outs, 2U, ins, 7U) != KIVOIMG_OK || iLogApart(&log, run_ins, 3U, batch) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoSignRequest req;
    if (iSignRequest(a, kind, a->key, &log, &req) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoSignResult res;
    KivoExit i_ret = iKivoSignBatch(&req, batch, 1U, &res);
    if (i_ret == KIVOIMG_OK) {
        KivoResult r = {tKeyItem(res.auth_param_n)};
        const KivoResult signed_one = tSignedResult(image, &res.images[0].img, &res.images[0].rep, out, sig_file);
        r.insert(r.end(), signed_one.begin(), signed_one.end());
        vAddLogHead(&log, &r);
        i_ret = iPrintResult(r, a->json, tKivoJsonDoc(a->sub->name));
    }
    vKivoFreeSignResult(&res);
    return i_ret;
}

KivoExit iReportManifest(const Args *a, const KivoManifest *m, unsigned jobs, const KivoSignResult *res,
                         const KivoLogRun *log)
{
    KivoJson images = KivoJson::array();
    std::string lines;
    for (std::size_t i = 0U; i < res->images.size(); i++) {
        const KivoManifestEntry &e = m->images[i];
        const KivoResult one =
            tSignedResult(e.image.c_str(), &res->images[i].img, &res->images[i].rep, e.out.c_str(), e.sig.c_str());
        KivoJson members;
        vResultMembers(one, &members);
        images.push_back(members);
        lines += sResultText(one);
    }
    KivoResult r = {{"manifest", m->path, ""}, {"key", res->shown_key, ""}, tKeyItem(res->auth_param_n),
                    {"jobs", jobs, ""}, {"images", images, lines}};
    vAddLogHead(log, &r);
    return iPrintResult(r, a->json, tKivoJsonDoc("sign"));
}

// sign --manifest: one key, every image, all outputs or none.
KivoExit iSignManifest(const Args *a)
{
    if (!a->files.empty()) {
        return iUsageError(a, "--manifest takes no file names: the manifest lists them");
    }
    if (a->key != nullptr) {
        return iUsageError(a, "--key does not go with --manifest: the manifest names the key");
    }
    unsigned jobs = uKivoDefaultJobs();
    if (a->jobs != nullptr && !bKivoParseJobs(a->jobs, &jobs)) {
        vKivoErr("sign: -j %s: give a number of threads from 1 to %u", a->jobs, KIVO_MANIFEST_MAX_JOBS);
        return KIVOIMG_ERROR;
    }
    KivoManifest m;
    const char *const opt_ins[] = {a->pass_file, a->pin_file, pCodeFile(a->pkcs11_module), pCodeFile(a->signer)};
    if (iKivoReadManifest(a->manifest, &m) != KIVOIMG_OK || iKivoCheckManifest(&m, opt_ins, 4U) != KIVOIMG_OK ||
        iKivoRaiseOpenFileLimit(2U * m.images.size()) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoLogRun log = tLogRun(a);
    const char *const run_ins[] = {a->manifest, m.key.c_str(), a->pass_file, a->pin_file};
    if (iLogApart(&log, run_ins, 4U, m.images) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    Args ka = *a;
    ka.key = m.key.c_str();
    KivoSignRequest req;
    if (iSignRequest(&ka, eSignerKind(&ka, false), m.key.c_str(), &log, &req) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // The manifest's expected key, besides any on the command line.
    req.manifest_fp = m.expect_fp.empty() ? nullptr : m.expect_fp.c_str();
    // Progress only for a person watching: never into a file, a pipe or beside a document.
    req.b_progress = !a->json && isatty(STDERR_FILENO) != 0;
    KivoSignResult res;
    KivoExit i_ret = iKivoSignBatch(&req, m.images, jobs, &res);
    if (i_ret == KIVOIMG_OK) {
        i_ret = iReportManifest(a, &m, jobs, &res, &log);
    }
    vKivoFreeSignResult(&res);
    return i_ret;
}

}  // namespace

KivoExit iCmdAttach(const Args *a)
{
    return iSignRoad(a, eSignerKind(a, true));
}

KivoExit iCmdSign(const Args *a)
{
    if (a->signer == nullptr && (!a->signer_args.empty() || a->signer_timeout != nullptr)) {
        return iUsageError(a, "--signer-arg and --signer-timeout need --signer PROGRAM");
    }
    if (a->manifest == nullptr && a->jobs != nullptr) {
        return iUsageError(a, "-j goes with --manifest FILE");
    }
    if (a->manifest != nullptr) {
        return iSignManifest(a);
    }
    return iSignRoad(a, eSignerKind(a, false));
}
