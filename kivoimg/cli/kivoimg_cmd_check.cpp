// kivoimg's checking subcommands: verify, info, compare, digest and log-check.

#include "kivoimg/cli/kivoimg_cli.h"
#include "kivoimg/ground/kivoimg_result.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_hash.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/images/kivoimg_compare.h"
#include "kivoimg/images/kivoimg_info.h"
#include "kivoimg/images/kivoimg_mistake.h"
#include "kivoimg/keys/kivoimg_keyguard.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/sign/kivoimg_detsalt.h"
#include "kivoimg/sign/kivoimg_log.h"
#include "kivoimg/sign/kivoimg_manifest.h"

namespace {

// verify's result: what was checked and the verdict. The text shows a
// valid one alone: a failure is told by its message as it is found.
KivoResult tVerifyResult(const Args *a, const std::uint8_t *auth_param_n, const std::uint8_t *digest, KivoExit i_ret,
                         const std::string &reason, KivoVerdict verdict, const bool *b_det)
{
    const std::size_t n = a->files.size();
    const bool b_valid = (i_ret == KIVOIMG_OK);
    // The key item is built once. Its text is kept only for a valid signature, because on a failed
    // check vVerifyFailed has already given the key line in text mode.
    const KivoResultItem key = tKeyItem(auth_param_n);
    KivoResult r = {{key.member, key.value, b_valid ? key.text : ""},
                    {"file", a->files[0], ""},
                    {"form", (n == 1U) ? "signed" : (a->raw ? "raw" : "image"), ""}};
    if (n == 2U) {
        r.push_back({"signature_file", a->files[1], ""});
    }
    // The digest is null when hashing did not succeed, for instance when the signature file was
    // refused first. The member is then left out, so unset bytes are never shown.
    if (digest != nullptr) {
        r.push_back({"digest", sToHex(digest, SHA256_DIGEST_BYTES), ""});
    }
    r.push_back({"valid", b_valid, b_valid ? std::string(a->files[0]) + ": signature OK\n" : ""});
    if (b_det != nullptr) {
        r.push_back({"deterministic", *b_det, ""});
    }
    // Only a verdict of invalid carries a reason. After KIVOIMG_ERROR this result is still built,
    // but iCmdVerify does not print it.
    if (i_ret == KIVOIMG_INVALID) {
        r.push_back({"reason", reason, ""});
        r.push_back({"reason_code", pKivoVerdictCode(verdict), ""});
    }
    return r;
}

// A check that failed: the key line, as on success, then why.
void vVerifyFailed(const Args *a, const std::uint8_t *auth_param_n, const char *file, const std::string &reason)
{
    // With --json the key goes into the document as a member, so only the message is given here.
    if (!a->json) {
        vPrintKeyLine(auth_param_n);
    }
    vKivoErr("%s: %s", file, reason.c_str());
}

// The digest verify checks, by the form FILE was given in; a signed image
// gives its signature too.
KivoExit iVerifyDigest(const Args *a, std::uint8_t *digest, std::uint8_t *sig)
{
    const char *file = a->files[0];
    // One file holds image and signature together, so this call fills both buffers. In the
    // two-file forms sig is left as iKivoReadSigFile filled it.
    if (a->files.size() == 1U) {
        return iKivoHashSignedFile(file, digest, sig);
    }
    if (a->raw) {
        return iKivoHashRawFile(file, digest);
    }
    KivoImg img;
    return iKivoHashImg(file, &img, digest);
}

}  // namespace

KivoExit iCmdVerify(const Args *a)
{
    const std::size_t n = a->files.size();
    if (a->key == nullptr) {
        return iUsageError(a, "--key KEY is required");
    }
    // --raw needs exactly two files, the bytes and their signature. Without it, one file is a
    // signed image and two are an image and its signature file.
    if ((a->raw && n != 2U) || (!a->raw && n != 1U && n != 2U)) {
        return iUsageError(a, "wrong number of files");
    }
    KivoKey key;
    // A key that cannot be loaded ends in KIVOIMG_ERROR, not KIVOIMG_INVALID: nothing has been
    // said about the signature yet.
    if (iLoadCheckKey(a, &key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const char *file = a->files[0];
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    std::uint8_t sig[KIVO_RSA_BYTES];
    std::string reason;
    KivoVerdict verdict = KIVO_VERDICT_VALID;
    bool b_hashed = false;
    KivoExit i_ret = KIVOIMG_OK;
    // The signature file is read before the image is hashed, so an unusable one is reported
    // without that work. Invalid is a verdict here and gets its code; another failure passes
    // through in i_ret and skips the stages below.
    if (n == 2U) {
        i_ret = iKivoReadSigFile(a->files[1], sig, &reason);
        if (i_ret == KIVOIMG_INVALID) {
            verdict = KIVO_VERDICT_SIG_LENGTH;
            vVerifyFailed(a, key.n, a->files[1], reason);
        }
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iVerifyDigest(a, digest, sig);
        // Remembers that digest holds a value, since i_ret may change again in the signature check
        // while the digest stays worth reporting.
        b_hashed = i_ret == KIVOIMG_OK;
    }
    // By now sig is filled in both forms: from its own file when two were given, or by
    // iVerifyDigest when one was.
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKivoCheckSig(sig, digest, key.n, &reason, &verdict);
        if (i_ret == KIVOIMG_INVALID) {
            // The form tells the mistake finder how FILE was read. It gets verdict and reason by
            // pointer, so it has to run before the message and the result use them. Its return
            // value is ignored because i_ret stays invalid either way.
            const KivoCheckForm form = (n == 1U) ? KIVO_CHECK_SIGNED : (a->raw ? KIVO_CHECK_RAW : KIVO_CHECK_IMAGE);
            (void)bKivoNameMistake("verify", file, form, sig, key.n, &verdict, &reason);
            vVerifyFailed(a, key.n, file, reason);
        }
    }
    // For a valid signature: whether a release check's reproducible salt made it.
    bool b_det = false;
    // Worked out for the document alone, as the text never shows it. If this step fails, its
    // status replaces KIVOIMG_OK and the signature is not reported as valid.
    if (i_ret == KIVOIMG_OK && a->json) {
        i_ret = iKivoSigIsDeterministic(sig, digest, key.n, KIVO_SIGN_MAX_PASSES, &b_det);
    }
    // Built before the key is wiped, since it reads key.n. The last argument is null unless the
    // signature is valid, which leaves the member out instead of showing false.
    const KivoResult r = tVerifyResult(a, key.n, b_hashed ? digest : nullptr, i_ret, reason, verdict,
                                       (i_ret == KIVOIMG_OK) ? &b_det : nullptr);
    vKivoWipeKey(&key);
    // Text mode prints the result only on success; --json prints a document for an invalid
    // signature too. If printing fails, that status wins over the verdict, so a caller does not
    // take a lost document for a finished check.
    if (i_ret == KIVOIMG_OK || (a->json && i_ret == KIVOIMG_INVALID)) {
        const KivoExit i_print = iPrintResult(r, a->json, tKivoJsonDoc("verify"));
        return (i_print != KIVOIMG_OK) ? i_print : i_ret;
    }
    return i_ret;
}

KivoExit iCmdInfo(const Args *a)
{
    if (a->files.size() != 1U) {
        return iUsageError(a, "give exactly one FILE");
    }
    // The key is optional and stays unset without --key, so each use below is guarded by the same
    // test of a->key.
    KivoKey key;
    if (a->key != nullptr && iLoadCheckKey(a, &key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const KivoExit i_ret = iKivoInfo(a->files[0], a->json, (a->key != nullptr) ? key.n : nullptr);
    if (a->key != nullptr) {
        vKivoWipeKey(&key);
    }
    return i_ret;
}

KivoExit iCmdCompare(const Args *a)
{
    if (a->files.size() != 2U) {
        return iUsageError(a, "give two files: kivoimg compare A B");
    }
    KivoKey key;
    if (a->key != nullptr && iLoadCheckKey(a, &key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoCompareResult r;
    const KivoExit i_ret = iKivoCompare(a->files[0], a->files[1], (a->key != nullptr) ? key.n : nullptr, &r);
    KivoResult out;
    // The key item is taken before the wipe, because both the failure path and the full result
    // below need it.
    if (a->key != nullptr) {
        out.push_back(tKeyItem(key.n));
        vKivoWipeKey(&key);
    }
    if (i_ret != KIVOIMG_OK) {
        // The key line, as on success, after what went wrong.
        if (!a->json) {
            std::fputs(sResultText(out).c_str(), stdout);
        }
        return i_ret;
    }
    for (const KivoCompareField &f : tKivoCompareFields(a->files[0], a->files[1], &r)) {
        out.push_back({f.name, f.value, f.name + ": " + f.text + "\n"});
    }
    const KivoExit i_print = iPrintResult(out, a->json, tKivoJsonDoc("compare"));
    if (i_print != KIVOIMG_OK) {
        return i_print;
    }
    // The exit status follows the payload alone. Two files whose other fields differ still give
    // KIVOIMG_OK when b_same_payload is set.
    return r.b_same_payload ? KIVOIMG_OK : KIVOIMG_INVALID;
}

// What the intake made of an image, as members of a document.
void vImgMembers(const char *image, const KivoImg *img, KivoJson *doc)
{
    (*doc)["image"] = image;
    (*doc)["kind"] = img->kind;
    (*doc)["image_size"] = img->img_sz;
    (*doc)["alignment"] = img->align_sz;
    (*doc)["padded_size"] = img->padded_sz;
}

namespace {

// --padded OUT: the padded image, hashed as it is written to OUT's
// temporary, then put in place; to standard output ("-") only once the
// whole image was read and hashed, from a temporary in TMPDIR.
KivoExit iDigestPadded(const char *image, const char *out, bool b_to_stdout, KivoImg *img, std::uint8_t *digest)
{
    if (b_to_stdout) {
        int fd = -1;
        if (iKivoScratchFile("the padded image", &fd) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
        KivoExit i_ret = iKivoCopyImgHashed(image, img, fd, "the padded image", digest);
        // The padded image is standard output: the digest line goes to standard error.
        std::fflush(stdout);
        // This copy writes to the descriptor directly, past stdio's buffer. Without the flush
        // before it, text already buffered for stdout could come out after the image.
        if (i_ret == KIVOIMG_OK && !bKivoCopyFile(fd, STDOUT_FILENO)) {
            vKivoErr("cannot write the padded image to standard output: %s", std::strerror(errno));
            i_ret = KIVOIMG_ERROR;
        }
        close(fd);
        return i_ret;
    }
    KivoStagedOut *staged = nullptr;
    int fd = -1;
    if (iKivoStageOutput(out, KivoOutKind::IMAGE, &staged, &fd) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // The order matters: copy and hash, seal, then place. OUT is put in place only when the whole
    // image was read and the temporary sealed.
    KivoExit i_ret = iKivoCopyImgHashed(image, img, fd, out, digest);
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKivoSealStaged(staged);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKivoPlaceStaged(&staged, 1U);
    }
    // Reached on success and failure alike once staging has worked, so an early return added above
    // would have to drop the staged output itself.
    vKivoDropStaged(staged);
    return i_ret;
}

}  // namespace

KivoExit iCmdDigest(const Args *a)
{
    if (a->files.size() != 1U) {
        return iUsageError(a, "give exactly one IMAGE");
    }
    if (a->json && a->padded != nullptr && std::strcmp(a->padded, "-") == 0) {
        return iUsageError(a, "--padded - would put the image where the JSON document goes");
    }
    const bool b_to_stdout = a->padded != nullptr && std::strcmp(a->padded, "-") == 0;
    if (a->padded != nullptr) {
        const char *const outs[] = {a->padded};
        const char *const ins[] = {a->files[0]};
        // Checked before the image is read or a temporary is made.
        if ((b_to_stdout ? iKivoCheckStdoutOutput(ins, 1U) : iKivoCheckOutputs(outs, 1U, ins, 1U)) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    KivoImg img;
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    // Both ways fill img and digest, so the report below is the same with and without --padded.
    KivoExit i_ret = (a->padded == nullptr) ? iKivoHashImg(a->files[0], &img, digest)
                                            : iDigestPadded(a->files[0], a->padded, b_to_stdout, &img, digest);
    if (i_ret == KIVOIMG_OK) {
        KivoJson taken;
        vImgMembers(a->files[0], &img, &taken);
        const std::string hex = sToHex(digest, sizeof digest);
        KivoResult r = {{"", taken, ""}, {"digest", hex, hex + "\n"}};
        if (a->padded != nullptr) {
            r.push_back({"padded", a->padded, ""});
        }
        // With the padded image on standard output, the digest line goes to standard error.
        i_ret = iPrintResult(r, a->json, tKivoJsonDoc("digest"), b_to_stdout ? stderr : stdout);
    }
    vKivoFreeImg(&img);
    return i_ret;
}

KivoExit iCmdLogCheck(const Args *a)
{
    // Without --key only the log is allowed, and with it at least one signed file must follow. So
    // LOG A without a key stops here, and LOG alone with a key stops at the next test.
    if (a->files.empty() || (a->key == nullptr && a->files.size() != 1U)) {
        return iUsageError(a, "give the log FILE (and with --key, the signed files to look for)");
    }
    if (a->key != nullptr && a->files.size() < 2U) {
        return iUsageError(a, "--key KEY goes with signed files to look for in the log");
    }
    std::uint8_t want[SHA256_DIGEST_BYTES];
    if (a->head != nullptr && !bKivoParseFingerprint(a->head, want)) {
        return iUsageError(a, "--head takes the 64 hexadecimal digits a run prints after log:");
    }
    KivoKey key;
    if (a->key != nullptr && iLoadCheckKey(a, &key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoLogCheckRun run;
    run.log = a->files[0];
    // Made from the parsed bytes, not copied from the option, so the head has one spelling however
    // its digits were typed.
    run.head = (a->head != nullptr) ? sToHex(want, sizeof want) : std::string();
    if (a->key != nullptr) {
        run.fingerprint = sKivoFingerprintHex(key.n);
        vKivoWipeKey(&key);
        // The first name is the log: LOG A B gives the signed files A and B.
        run.signed_files.assign(a->files.begin() + 1, a->files.end());
    }
    run.json = a->json;
    return iKivoLogCheckRun(&run);
}
