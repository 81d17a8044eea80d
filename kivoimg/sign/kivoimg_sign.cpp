// The signing road: signers, the 0x30 passes, the device check, then OUT and SIG.

#include "kivoimg/sign/kivoimg_sign.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "crypto/rsa2048.h"
#include "crypto/rsa_pss.h"
#include "common/secure_wipe.h"
#include "crypto/sha256.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/sign/kivo_p11_raw.h"
#include "kivoimg/sign/kivoimg_detsalt.h"

namespace {

// Fallback for a kernel without getrandom.
bool bUrandom(std::uint8_t *buf, std::uint32_t len)
{
    // Close-on-exec keeps the descriptor out of a program that another thread may start while this
    // one reads.
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t got = 0U;
    const bool b_ok = bReadAll(fd, buf, len, &got);
    close(fd);
    // A source that ends early counts as a failure, so a partly filled buffer is never taken for a
    // whole salt.
    return b_ok && got == len;
}

// Private exponent signer: PSS encoding with an OS-random salt, then the
// signing tool's private-key operation.
KivoExit iSignWithExponent(const KivoSigner *signer, const std::uint8_t *digest, const std::uint8_t *auth_param_n,
                           std::uint8_t *sig, std::uint32_t pass)
{
    std::uint8_t salt[PSS_SALT_BYTES];
    std::uint8_t em[KIVO_RSA_BYTES] = {};
    const bool b_det = signer->deterministic;
    // The deterministic path yields a finished em and leaves salt unused. The random path fills
    // only salt, and em is encoded below. Of the inputs to the deterministic encoding only pass
    // changes between tries, so it is what can make a retry differ.
    if (b_det ? iKivoDeterministicEm(auth_param_n, digest, pass, em) != KIVOIMG_OK
              : iKivoRandomSalt(salt, PSS_SALT_BYTES) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // From here to vCaptureEnd nothing returns: a failed step only sets code, and the later steps
    // are skipped. An early return would leave the capture open and the buffers unwiped.
    KivoCapture cap;
    if (iCaptureBegin(&cap) != KIVOIMG_OK) {
        secure_wipe(salt, sizeof salt);
        return KIVOIMG_ERROR;
    }
    // Goes in as the size of em and comes back as the length written. The deterministic path keeps
    // 256, since its em is already full.
    std::uint32_t len = KIVO_RSA_BYTES;
    KivoCoreCode code =
        b_det ? KivoCoreCode::OK
              : tCoreCode(pkcs_1_pss_encode_sha256_salt(digest, SHA256_DIGEST_BYTES, salt, PSS_SALT_BYTES,
                                                        KIVO_RSA_BITS, em, &len));
    // Moves on with each step tried, so that the message names the one that failed.
    const char *step = "PSS encoding";
    // Longer than the modulus because blinding lengthens the exponent. d_len receives the length
    // in use, which the private-key operation needs in place of 256.
    std::uint8_t d_blind[KIVO_RSA_BYTES + RSA_BLIND_EXTRA_BYTES];
    std::int32_t d_len = 0;
    if (bCoreOk(code)) {
        step = "exponent blinding";
        code = tCoreCode(
            rsa_blind_exponent(signer->auth_param_d, static_cast<std::int32_t>(KIVO_RSA_BYTES), d_blind, &d_len));
    }
    if (bCoreOk(code)) {
        step = "RSA private-key operation";
        code = tCoreCode(rsa_exptmod(em, static_cast<std::int32_t>(len), sig, &len, d_blind, d_len, auth_param_n,
                                     static_cast<std::int32_t>(KIVO_RSA_BYTES)));
    }
    // Wiped before code is looked at, so success and failure both pass through it.
    secure_wipe(d_blind, sizeof d_blind);
    std::string text;
    vCaptureEnd(&cap, &text);
    secure_wipe(salt, sizeof salt);
    secure_wipe(em, sizeof em);
    if (!bCoreOk(code)) {
        vKivoErr("%s: %s failed: %s", signer->name, step, sCaptureReason(text).c_str());
        return KIVOIMG_ERROR;
    }
    // Callers copy and write a fixed 256 bytes, so a result of another length cannot be passed on.
    if (len != KIVO_RSA_BYTES) {
        vKivoErr("%s: signature of %u bytes instead of 256", signer->name, static_cast<unsigned>(len));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// A token's reproducible signature: kivoimg's encoding, the token's raw RSA.
KivoExit iTokenRawSign(const KivoSigner *signer, const std::uint8_t *digest, const std::uint8_t *auth_param_n,
                       std::uint8_t *sig, std::uint32_t pass)
{
    std::uint8_t em[KIVO_RSA_BYTES];
    if (iKivoDeterministicEm(auth_param_n, digest, pass, em) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // Raw RSA adds no padding of its own, so em has to be the complete 256-byte encoded block.
    return (iKivoP11SignRaw(signer->token, em, sig) == 0) ? KIVOIMG_OK : KIVOIMG_ERROR;
}

// Why a signer's new signature can fail the check: one case per kind, so
// that a new kind is a compile error until it is placed.
const char *sWrongSigCause(KivoSignerKind kind)
{
    switch (kind) {
    case KIVO_SIGNER_EXPONENT:
        return "the private exponent does not belong to the modulus";
    case KIVO_SIGNER_TOKEN:
        return "the token returned a wrong signature";
    case KIVO_SIGNER_OUTSIDE:
        return "the signer's key is not KEY, or it signed something else";
    case KIVO_SIGNER_GIVEN:
        return "the signature was made with another key or over something else";
    }
    return "the signer is of an unknown kind";
}

}  // namespace

KivoExit iKivoRandomSalt(std::uint8_t *salt, std::uint32_t len)
{
    // getrandom may return fewer bytes than asked: for 32 bytes, a first call giving 20 leaves got
    // at 20, and the next asks for 12 at salt + 20.
    std::uint32_t got = 0U;
    while (got < len) {
        const ssize_t n = getrandom(salt + got, len - got, 0U);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The fallback fills the buffer again from its start, whatever got says.
            if (errno == ENOSYS && bUrandom(salt, len)) {
                return KIVOIMG_OK;
            }
            vKivoErr("cannot draw a random salt: %s", std::strerror(errno));
            return KIVOIMG_ERROR;
        }
        got += static_cast<std::uint32_t>(n);
    }
    return KIVOIMG_OK;
}

bool bKivoSignerCanRetry(const KivoSigner *signer)
{
    switch (signer->kind) {
    case KIVO_SIGNER_EXPONENT:
    case KIVO_SIGNER_TOKEN:
    case KIVO_SIGNER_OUTSIDE:
        return true;
    case KIVO_SIGNER_GIVEN:
        // Asking again would copy the same bytes, so a retry could only use up the passes.
        return false;
    }
    return false;
}

KivoExit iKivoObtainSig(const KivoSigner *signer, const std::uint8_t *digest, const std::uint8_t *auth_param_n,
                        std::uint8_t *sig, std::uint32_t pass)
{
    // pass counts from 0 and reaches only the deterministic encodings; the other signers get no
    // sign that this is a retry.
    switch (signer->kind) {
    case KIVO_SIGNER_EXPONENT:
        return iSignWithExponent(signer, digest, auth_param_n, sig, pass);
    case KIVO_SIGNER_GIVEN:
        std::memcpy(sig, signer->given_sig, KIVO_RSA_BYTES);
        return KIVOIMG_OK;
    case KIVO_SIGNER_TOKEN:
        if (signer->deterministic) {
            return iTokenRawSign(signer, digest, auth_param_n, sig, pass);
        }
        // A descriptor takes precedence over an image in memory; a negative img_fd selects img
        // with img_len and img_zeros.
        if (signer->img_fd >= 0) {
            return (iKivoP11SignFd(signer->token, digest, signer->img_fd, signer->img_len, sig) == 0) ? KIVOIMG_OK
                                                                                                       : KIVOIMG_ERROR;
        }
        return (iKivoP11Sign(signer->token, digest, signer->img, signer->img_len, sig, signer->img_zeros) == 0)
                   ? KIVOIMG_OK
                   : KIVOIMG_ERROR;
    case KIVO_SIGNER_OUTSIDE:
        return iKivoRunOutsideSigner(signer->outside, digest, sig);
    }
    // Reached only when kind holds a value outside the enumerators.
    vKivoErr("%s: unknown kind of signer (%d)", signer->name, static_cast<int>(signer->kind));
    return KIVOIMG_ERROR;
}

KivoExit iKivoSignDigest(const KivoSigner *signer, const std::uint8_t *digest, const std::uint8_t *auth_param_n,
                         std::uint8_t *sig, std::uint32_t *passes)
{
    *passes = 0U;
    // If the first signature begins with 0x30 and the second does not, the signer is called with
    // pass 0, then 1, and *passes ends at 2. The limit is tested before counting, so *passes never
    // exceeds KIVO_SIGN_MAX_PASSES.
    for (;;) {
        if (*passes == KIVO_SIGN_MAX_PASSES) {
            vKivoErr("%s: every one of %u signatures began with 0x30; giving up", signer->name,
                     static_cast<unsigned>(KIVO_SIGN_MAX_PASSES));
            return KIVOIMG_ERROR;
        }
        (*passes)++;
        // A signer that fails outright ends the run at once; only a refused first byte leads to
        // another try.
        if (iKivoObtainSig(signer, digest, auth_param_n, sig, *passes - 1U) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
        // A given signature leaves after one pass even when it begins with 0x30, and the check
        // below judges it as it is.
        if (!bKivoDeviceRefusesFirstByte(sig) || !bKivoSignerCanRetry(signer)) {
            break;
        }
    }
    std::string reason;
    // Every kind of signer goes through this check against the caller's modulus, so an exponent or
    // token that does not match KEY is caught before the signature is used.
    const KivoExit i_check = iKivoCheckSig(sig, digest, auth_param_n, &reason);
    if (i_check == KIVOIMG_INVALID) {
        // KIVOIMG_INVALID is kept for a signature the user supplied; one that was made here and
        // fails is KIVOIMG_ERROR, with the likely cause for its kind.
        if (signer->kind == KIVO_SIGNER_GIVEN) {
            vKivoErr("%s: %s", signer->name, reason.c_str());
            return KIVOIMG_INVALID;
        }
        vKivoErr("%s: the new signature fails the device check (%s); %s", signer->name, reason.c_str(),
                 sWrongSigCause(signer->kind));
        return KIVOIMG_ERROR;
    }
    return i_check;
}

