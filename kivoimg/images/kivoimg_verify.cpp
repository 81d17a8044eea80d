// The verify step: the device check of a signature, the 0x30 rule, and the reads of signatures and files to check.

#include "kivoimg/images/kivoimg_verify.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "crypto/sha256.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_hash.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "prot/KivoImgProt.h"

namespace {

constexpr std::size_t HASH_CHUNK = 1U << 20U;

// Hash the first len bytes of an open file; when tail is not null, the next
// 256 bytes go there and must be the file's last. KIVOIMG_OK or
// KIVOIMG_ERROR after a message.
KivoExit iHashFd(int fd, const char *path, std::uint64_t len, std::uint8_t *digest, std::uint8_t *tail)
{
    std::vector<std::uint8_t> buf(HASH_CHUNK);
    KivoHash h;
    vKivoHashBegin(&h);
    for (std::uint64_t left = len; left > 0U;) {
        const std::size_t want = (left < HASH_CHUNK) ? static_cast<std::size_t>(left) : HASH_CHUNK;
        std::size_t got = 0U;
        const bool b_read = bReadAll(fd, buf.data(), want, &got);
        if (!b_read || got != want) {
            vKivoErr("%s: %s", path, b_read ? "changed while it was read" : std::strerror(errno));
            return KIVOIMG_ERROR;
        }
        vKivoHashAdd(&h, buf.data(), got);
        left -= got;
    }
    if (!bKivoHashEnd(&h, digest)) {
        vKivoErr("%s: cannot hash it", path);
        return KIVOIMG_ERROR;
    }
    const std::size_t tail_len = (tail != nullptr) ? KIVO_RSA_BYTES : 0U;
    std::size_t got = 0U;
    bool b_end = true;
    if (!bReadAll(fd, tail, tail_len, &got) || (got == tail_len && !bReadAtEnd(fd, &b_end))) {
        vKivoErr("%s: %s", path, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    if (got != tail_len || !b_end) {
        vKivoErr("%s: changed while it was read", path);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

KivoExit iHashFile(const char *path, const char *what, bool b_signed, std::uint8_t *digest, std::uint8_t *sig)
{
    std::uint64_t size = 0U;
    if (iCheckInputFile(path, what, &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (b_signed && size == 0U) {
        vKivoErr("%s: is empty, not %s", path, what);
        return KIVOIMG_ERROR;
    }
    if (b_signed && size < KIVO_RSA_BYTES) {
        vKivoErr("%s: %llu bytes, shorter than a 256-byte signature; not %s", path,
                 static_cast<unsigned long long>(size), what);
        return KIVOIMG_ERROR;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vKivoErr("%s: cannot open %s: %s", path, what, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    const KivoExit i_ret = iHashFd(fd, path, b_signed ? size - KIVO_RSA_BYTES : size, digest, b_signed ? sig : nullptr);
    close(fd);
    return i_ret;
}

}  // namespace

KivoExit iKivoReadSigFile(const char *path, std::uint8_t *sig, std::string *reason)
{
    std::uint64_t size = 0U;
    if (iCheckInputFile(path, "a signature file", &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (size == 0U) {
        vKivoErr("%s: is empty, not a signature file", path);
        return KIVOIMG_ERROR;
    }
    if (size != KIVO_RSA_BYTES) {
        *reason = "signature file is " + std::to_string(size) + " bytes, not 256";
        return KIVOIMG_INVALID;
    }
    std::vector<std::uint8_t> data;
    if (iReadWholeFile(path, "a signature file", KIVO_RSA_BYTES, false, &data) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::memcpy(sig, data.data(), KIVO_RSA_BYTES);
    return KIVOIMG_OK;
}

KivoExit iKivoHashRawFile(const char *path, std::uint8_t *digest)
{
    return iHashFile(path, "a file to check", false, digest, nullptr);
}

KivoExit iKivoHashSignedFile(const char *path, std::uint8_t *digest, std::uint8_t *sig)
{
    return iHashFile(path, "a signed image", true, digest, sig);
}

bool bKivoDeviceRefusesFirstByte(const std::uint8_t *sig)
{
    return sig[0] == KIVO_SIG_REFUSED_FIRST_BYTE;
}

KivoExit iKivoCheckSig(const std::uint8_t *sig, const std::uint8_t *digest, const std::uint8_t *auth_param_n,
                       std::string *reason, KivoVerdict *verdict)
{
    reason->clear();
    // RFC 8017 8.1.2: the representative must be below n. The device's
    // arithmetic reduces any 2048-bit input, so s + n would pass there.
    const bool b_in_range = std::memcmp(sig, auth_param_n, KIVO_RSA_BYTES) < 0;

    KivoCapture cap;
    if (iCaptureBegin(&cap) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const KivoCoreCode dev = tCoreCode(iVerifyKIVOImgSigV10(sig, digest, auth_param_n));
    std::string text;
    vCaptureEnd(&cap, &text);

    const KivoVerdict v = eKivoCheckVerdict(b_in_range, dev, bKivoDeviceRefusesFirstByte(sig));
    if (verdict != nullptr) {
        *verdict = v;
    }
    if (v == KIVO_VERDICT_VALID) {
        return KIVOIMG_OK;
    }
    *reason = sKivoCheckReason(v, bCoreOk(dev), sKivoFingerprintHex(auth_param_n));
    return KIVOIMG_INVALID;
}
