// The classic mistakes of checking and signing: the other readings of a file, tried after a failed check or before signing.

#include "kivoimg/images/kivoimg_mistake.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/images/kivoimg_map.h"
#include "kivoimg/images/kivoimg_verify.h"
#include "prot/KivoImgProt.h"

namespace {

// The file's last 256 bytes into tail. False when it is shorter or cannot be read.
bool bReadTail(const char *path, std::uint64_t file_sz, std::uint8_t *tail)
{
    if (file_sz < KIVO_RSA_BYTES) {
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t got = 0U;
    const bool b_ok = lseek(fd, static_cast<off_t>(file_sz - KIVO_RSA_BYTES), SEEK_SET) >= 0 &&
                      bReadAll(fd, tail, KIVO_RSA_BYTES, &got) && got == KIVO_RSA_BYTES;
    close(fd);
    return b_ok;
}

// Whether sig verifies over the first len bytes of path followed by zeros zero bytes.
bool bVerifiesOver(const char *path, std::uint64_t len, std::uint64_t zeros, const std::uint8_t *sig,
                   const std::uint8_t *auth_param_n)
{
    KivoShape s;
    std::memset(&s, 0, sizeof s);
    s.payload_file = len;
    s.payload_zeros = zeros;
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    if (iKivoPayloadDigest(path, &s, digest) != KIVOIMG_OK) {
        return false;
    }
    std::string reason;
    return iKivoCheckSig(sig, digest, auth_param_n, &reason) == KIVOIMG_OK;
}

// The file ends with sig, and sig signs the bytes before it.
bool bEndsWithSig(const char *path, std::uint64_t file_sz, const std::uint8_t *sig, const std::uint8_t *auth_param_n)
{
    std::uint8_t tail[KIVO_RSA_BYTES];
    return bReadTail(path, file_sz, tail) && std::memcmp(tail, sig, KIVO_RSA_BYTES) == 0 &&
           bVerifiesOver(path, file_sz - KIVO_RSA_BYTES, 0U, sig, auth_param_n);
}

// verify's message begins with the image's name already; attach's with the
// signature file's, so it names the image.
std::string sAlreadySigned(const char *sub, const char *file)
{
    const std::string f = file;
    const bool b_attach = std::strcmp(sub, "attach") == 0;
    const std::string advice = b_attach ? "it is signed already: nothing to attach; check it with kivoimg verify --key KEY " + f
                                        : "check it alone: kivoimg verify --key KEY " + f;
    return (b_attach ? f + " already" : std::string("already")) +
           " ends with this signature: it is a signed output, not an image to pad and check; " + advice;
}

}  // namespace

bool bKivoNameMistake(const char *sub, const char *file, KivoCheckForm form, const std::uint8_t *sig,
                      const std::uint8_t *auth_param_n, KivoVerdict *verdict, std::string *reason)
{
    std::uint64_t file_sz = 0U;
    if (iCheckInputFile(file, "an image", &file_sz) != KIVOIMG_OK) {
        return false;
    }
    const std::string f = file;
    ImgProbe probe;
    const bool b_probed = file_sz >= IMG_PROBE_SZ && bCoreOk(tCoreCode(iProbeImg(file, &probe)));
    if (form == KIVO_CHECK_SIGNED) {
        if (b_probed && bKivoLooksSigned(&probe, file_sz)) {
            return false;
        }
        *verdict = KIVO_VERDICT_NOT_SIGNED;
        *reason = "does not end with a signature: its " + std::to_string(file_sz) +
                  " bytes are not a padded image and 256 more; give its signature file: kivoimg verify --key KEY " +
                  f + " SIG";
        return true;
    }
    if (bEndsWithSig(file, file_sz, sig, auth_param_n)) {
        *verdict = KIVO_VERDICT_ALREADY_SIGNED;
        *reason = sAlreadySigned(sub, file);
        return true;
    }
    if (form == KIVO_CHECK_IMAGE && bVerifiesOver(file, file_sz, 0U, sig, auth_param_n)) {
        *verdict = KIVO_VERDICT_UNPADDED;
        *reason = "signature does not match the image: it signs the bytes of " + f +
                  " as they are, not the padded image the device checks (as openssl dgst over the file does); "
                  "sign the digest that kivoimg digest " + f +
                  " prints instead, or check the bytes as they are with kivoimg verify --raw";
        return true;
    }
    if (form == KIVO_CHECK_RAW && b_probed) {
        const std::uint64_t padded = uKivoPaddedSizeOf(&probe, probe.img_sz);
        if (probe.img_sz <= file_sz && bVerifiesOver(file, probe.img_sz, padded - probe.img_sz, sig, auth_param_n)) {
            *verdict = KIVO_VERDICT_PADDED;
            *reason = "signature does not match the bytes as they are: it signs the padded image of " + f +
                      "; check it without --raw: kivoimg verify --key KEY " + f + " SIG";
            return true;
        }
    }
    return false;
}

KivoExit iKivoRefuseWrapped(const char *image, const std::uint8_t *auth_param_n, bool force)
{
    if (force) {
        return KIVOIMG_OK;
    }
    KivoShape s;
    if (iKivoReadShape(image, KIVO_TAIL_UNCHECKED, &s) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (s.form == KIVO_FORM_OPTION0) {
        vKivoErr("%s: is an option-0 output (it begins with the 576-byte protected header); sign the image it was "
                 "made from, or give --force to sign this file as it is",
                 image);
        return KIVOIMG_ERROR;
    }
    std::uint8_t tail[KIVO_RSA_BYTES];
    if (s.form == KIVO_FORM_MAYBE_SIGNED && bReadTail(image, s.file_sz, tail) &&
        bVerifiesOver(image, s.payload_file, 0U, tail, auth_param_n)) {
        vKivoErr("%s: already ends with a signature by this key (it is a signed output); sign the image it was made "
                 "from, or give --force to sign this file again as it is",
                 image);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}
