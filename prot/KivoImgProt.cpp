// Protection of a padded image: option 0 header, option 2 signing and its device-style check.
#include "prot/KivoImgProt.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "common/hex_dump.h"
#include "common/secure_wipe.h"
#include "crypto/rsa.h"
#include "crypto/rsa2048.h"
#include "crypto/sha256.h"
#include "prot/KivoImgGuard.h"
#include "prot/KivoImgOutFile.h"
#include "prot/KivoImgProtCfgFileProc.h"

namespace {

constexpr std::uint8_t PROT_OPTION_MAX = PROT_OPTION_SIGN;

// Required configuration keys per option.
constexpr std::uint32_t PROT_OPTION_MASK[PROT_OPTION_MAX + 1U] = {
    CFG_PROT_OPTION,
    CFG_PROT_OPTION | CFG_AUTH_PARAM_D | CFG_AUTH_PARAM_N | CFG_ENC_PARAM | CFG_DEC_PARAM,
    CFG_PROT_OPTION | CFG_AUTH_PARAM_D | CFG_AUTH_PARAM_N,
};

// An output file written in place, where no temporary can be made beside
// it. An existing regular file is written over and then cut to its new
// length; anything else (a new name, a device, a FIFO) is opened with
// truncation.
struct OutFile {
    std::FILE *fp;
    bool b_in_place;  // to be cut to its length once written
};

OutFile tOpenOutFile(const char *file)
{
    struct stat st;
    if (stat(file, &st) == 0 && S_ISREG(st.st_mode)) {
        std::FILE *fp = std::fopen(file, "r+b");
        if (fp != nullptr) {
            return OutFile{fp, true};
        }
    }
    return OutFile{std::fopen(file, "wb"), false};
}

// After the last write: a file written in place loses what lies beyond len.
bool bCutOutFile(const OutFile *out, std::uint64_t len)
{
    if (!out->b_in_place) {
        return true;
    }
    return std::fflush(out->fp) == 0 && ftruncate(fileno(out->fp), static_cast<off_t>(len)) == 0;
}

// An output on its way: a temporary put in place at the end, so that the
// name holds the old or the complete new file whatever point the run ends
// at; or, where no temporary can be made, the file itself written in place.
struct OutDest {
    bool b_tmp;
    ImgTmpOut tmp;
    OutFile direct;
};

// Messages of a writer; only the open message differs between them.
constexpr const char *CLOSE_FAIL_FMT = "Error: fail to close the file for the protected kivo image with header (%s)\n";
constexpr const char *WRITE_FAIL_FMT = "Error: fail to write protected image data (%d) to the file (%s)\n";

// false when the file cannot be opened (no temporary either).
bool bOpenDest(const char *file, OutDest *d)
{
    d->b_tmp = (iOpenImgTmpOutV10(file, &d->tmp) == 0);
    if (d->b_tmp) {
        return true;
    }
    d->direct = tOpenOutFile(file);
    return d->direct.fp != nullptr;
}

// The body a caller streamed into its temporary already.
void vAdoptDest(ImgTmpOut *streamed, OutDest *d)
{
    d->b_tmp = true;
    d->tmp = *streamed;
    streamed->fd = -1;
    streamed->fp = nullptr;
    streamed->tmp_name[0] = '\0';
}

bool bWriteDest(OutDest *d, const void *buf, std::size_t len)
{
    if (d->b_tmp) {
        return bWriteImgTmpOutV10(&d->tmp, buf, len);
    }
    return len == 0U || std::fwrite(buf, 1U, len, d->direct.fp) == len;
}

// Close after a failed write; the write failure stays the result. A
// temporary goes; a file written in place is first cut where the new bytes
// that reached it end, so that nothing of the file it replaces stays behind
// them: the end state of a file truncated first and written as far.
void vAbandonDest(OutDest *d, const char *file)
{
    if (d->b_tmp) {
        vDropImgTmpOutV10(&d->tmp);
        return;
    }
    if (d->direct.b_in_place) {
        (void)std::fflush(d->direct.fp);
        const off_t written = lseek(fileno(d->direct.fp), 0, SEEK_CUR);
        (void)ftruncate(fileno(d->direct.fp), (written > 0) ? written : 0);
    }
    if (std::fclose(d->direct.fp) != 0) {
        std::printf(CLOSE_FAIL_FMT, file);
    }
}

// After the last write: put the file in place (or cut and close the one
// written in place). 0, or -2 / -3 / -4 after the writer's message (open_fmt
// for an output that cannot be opened, the image length in the write
// message).
std::int32_t iFinishDest(OutDest *d, const char *file, std::uint64_t len, const char *open_fmt,
                         std::uint32_t img_len)
{
    if (!d->b_tmp) {
        if (!bCutOutFile(&d->direct, len)) {
            std::printf(WRITE_FAIL_FMT, static_cast<int>(img_len), file);
            vAbandonDest(d, file);
            return -4;
        }
        if (std::fclose(d->direct.fp) != 0) {
            std::printf(CLOSE_FAIL_FMT, file);
            return -3;
        }
        return 0;
    }
    const std::int32_t i4_ret = iPlaceImgTmpOutV10(&d->tmp, file);
    if (i4_ret == IMG_PLACE_OPEN_FAILED) {
        std::printf(open_fmt, file);
    } else if (i4_ret == IMG_PLACE_WRITE_FAILED) {
        std::printf(WRITE_FAIL_FMT, static_cast<int>(img_len), file);
    } else if (i4_ret == IMG_PLACE_CLOSE_FAILED) {
        std::printf(CLOSE_FAIL_FMT, file);
    }
    // A file that could not be put in place was not completed.
    return (i4_ret == IMG_PLACE_RENAME_FAILED) ? -3 : i4_ret;
}

constexpr const char *PLAIN_OPEN_FAIL_FMT = "Error: fail to open the file for the protected kivo image with header (%s)\n";
constexpr const char *SIGNED_OPEN_FAIL_FMT = "Error: fail to open the file(%s)\n";

// Option 0: the 576-byte header followed by the padded image (in img, or
// streamed into its temporary already).
std::int32_t iWritePlainFile(const ImgProtParam *param, const std::uint8_t *img, ImgTmpOut *streamed,
                             std::uint32_t img_len, const char *out_file)
{
    OutDest d;
    if (streamed != nullptr) {
        vAdoptDest(streamed, &d);
    } else if (!bOpenDest(out_file, &d)) {
        std::printf(PLAIN_OPEN_FAIL_FMT, out_file);
        return -2;
    }
    const bool b_hdr_ok = (streamed != nullptr) ? d.tmp.written >= KIVO_IMG_HDR_SZ
                                                : bWriteDest(&d, &param->hdr, KIVO_IMG_HDR_SZ);
    if (!b_hdr_ok) {
        std::printf("Error: fail to write header (%d) to the file (%s)\n", static_cast<int>(KIVO_IMG_HDR_SZ),
                    out_file);
        vAbandonDest(&d, out_file);
        return -4;
    }
    const bool b_img_ok = (streamed != nullptr) ? !d.tmp.b_write_failed : bWriteDest(&d, img, img_len);
    if (!b_img_ok) {
        std::printf(WRITE_FAIL_FMT, static_cast<int>(img_len), out_file);
        vAbandonDest(&d, out_file);
        return -4;
    }
    return iFinishDest(&d, out_file, static_cast<std::uint64_t>(KIVO_IMG_HDR_SZ) + img_len, PLAIN_OPEN_FAIL_FMT,
                       img_len);
}

// Option 0, under the lock of the output's directory.
std::int32_t iWritePlainImg(ImgProtParam *param, const std::uint8_t *img, ImgTmpOut *streamed,
                            std::uint32_t img_len, const char *out_file)
{
    vSetPlainHdrV10(param, img_len);
    OutDirLock lock = OUT_DIR_UNLOCKED;
    if (iLockOutDirV10(out_file, &lock) != 0) {
        return -2;
    }
    const std::int32_t i4_ret = iWritePlainFile(param, img, streamed, img_len, out_file);
    vUnlockOutDirV10(&lock);
    return i4_ret;
}

// Write one or two blocks to an output file (the first block may have been
// streamed into its temporary already); 0 or the signing operation's code.
// The short-write message names the image length whatever was being
// written.
std::int32_t iWriteSignedFile(const char *file, const std::uint8_t *first, ImgTmpOut *streamed,
                              std::uint32_t first_len, const std::uint8_t *second, std::uint32_t second_len,
                              std::uint32_t img_len)
{
    OutDest d;
    if (streamed != nullptr) {
        vAdoptDest(streamed, &d);
    } else if (!bOpenDest(file, &d)) {
        std::printf(SIGNED_OPEN_FAIL_FMT, file);
        return -2;
    }
    const bool b_first_ok = (streamed != nullptr) ? !d.tmp.b_write_failed : bWriteDest(&d, first, first_len);
    if (!b_first_ok || !bWriteDest(&d, second, second_len)) {
        std::printf(WRITE_FAIL_FMT, static_cast<int>(img_len), file);
        vAbandonDest(&d, file);
        return -4;
    }
    return iFinishDest(&d, file, static_cast<std::uint64_t>(first_len) + second_len, SIGNED_OPEN_FAIL_FMT, img_len);
}

// The signed image file, then the signature file, each put in place whole,
// under the lock of the output's directory: a run that writes the same pair
// meanwhile waits, so that the pair left is one run's. The signed image file
// is in place before the signature file is made, so that one name given for
// both leaves the signature alone.
std::int32_t iWriteSignedPair(const std::uint8_t *img, ImgTmpOut *streamed, std::uint32_t img_len,
                              const std::uint8_t *sig, std::uint32_t sig_len, const char *out_file,
                              const char *sig_file)
{
    OutDirLock lock = OUT_DIR_UNLOCKED;
    if (iLockOutDirV10(out_file, &lock) != 0) {
        return -2;
    }
    std::int32_t i4_ret = iWriteSignedFile(out_file, img, streamed, img_len, sig, sig_len, img_len);
    if (i4_ret == 0) {
        i4_ret = iWriteSignedFile(sig_file, sig, nullptr, sig_len, nullptr, 0U, img_len);
    }
    vUnlockOutDirV10(&lock);
    return i4_ret;
}

void vReverse256(std::uint8_t *dst, const std::uint8_t *src)
{
    for (std::uint32_t i = 0; i < KIVO_RSA_BYTES; i++) {
        dst[i] = src[KIVO_RSA_BYTES - 1U - i];
    }
}

// Hash the padded image into digest; 0 or -5 after a message.
std::int32_t iHashImg(const std::uint8_t *img, std::uint32_t img_len, std::uint8_t *digest)
{
    sha256_context ctx;
    std::int32_t i4_ret = 0;
    if (sha256_init(&ctx) != 0) {
        std::puts("Error: fail to init SHA256 for the kivo header + encrypted kivo image");
        i4_ret = -5;
    } else if (sha256_process(&ctx, img, img_len) != 0) {
        std::puts("Error: fail to process SHA256 for the encrypted kivo image");
        i4_ret = -5;
    } else if (sha256_done(&ctx, digest) != 0) {
        std::puts("Error: fail to finish SHA256 for the kivo header + encrypted kivo image");
        i4_ret = -5;
    }
    secure_wipe(&ctx, sizeof ctx);
    return i4_ret;
}

// Seconds of monotonic time for which re-signing may go on with an unchanged
// encoding. The salt is drawn afresh from the calendar second, so a pass
// repeated within one second repeats the encoding; a clock that stands still
// (a sandbox pinning the calendar time) would repeat it for ever.
constexpr std::int64_t RESIGN_STALL_SECONDS = 5;

struct ResignWatch {
    std::uint8_t em[KIVO_RSA_BYTES];  // encoding of the pass that started the wait
    std::int64_t since_ns;            // monotonic time of that pass
    bool b_started;
};

std::int64_t i8MonotonicNs(bool *ok)
{
    struct timespec ts = {};
    *ok = (clock_gettime(CLOCK_MONOTONIC, &ts) == 0);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// After a pass whose signature must be made again: has its encoding stayed
// the same for RESIGN_STALL_SECONDS? A new encoding restarts the wait. A
// monotonic clock that cannot be read counts as stalled, so that the loop
// always ends.
bool bResignStalled(ResignWatch *w, const std::uint8_t *em)
{
    bool ok = false;
    const std::int64_t now = i8MonotonicNs(&ok);
    if (!ok) {
        return true;
    }
    if (!w->b_started || std::memcmp(w->em, em, sizeof w->em) != 0) {
        std::memcpy(w->em, em, sizeof w->em);
        w->since_ns = now;
        w->b_started = true;
        return false;
    }
    return now - w->since_ns >= RESIGN_STALL_SECONDS * 1000000000LL;
}

// Is the private exponent at least the modulus (both 256 bytes, most
// significant first)? Then the two values of the configuration are swapped,
// or belong to no key. The subtraction d - n runs over every byte whatever
// their values, so the answer is all it tells about either.
bool bExponentNotBelowModulus(const std::uint8_t *d, const std::uint8_t *n)
{
    std::uint32_t borrow = 0U;
    for (std::uint32_t i = KIVO_RSA_BYTES; i-- > 0U;) {
        const std::uint32_t diff = static_cast<std::uint32_t>(d[i]) - n[i] - borrow;
        borrow = (diff >> 8U) & 1U;
    }
    return borrow == 0U;
}

// One private-key operation: the encoding raised to a freshly blinded
// exponent (the same power as auth_param_d, other bits at every pass) into
// img_sig. The blinded exponent is wiped whatever the outcome. 0, or -7
// after the failing step's line.
std::int32_t iSignEncoding(ImgProtParam *param, const std::uint8_t *em, std::uint32_t *em_len,
                           const std::uint8_t *auth_param_n)
{
    std::uint8_t d_blind[KIVO_RSA_BYTES + RSA_BLIND_EXTRA_BYTES];
    std::int32_t d_len = 0;
    if (rsa_blind_exponent(param->auth_param_d, static_cast<std::int32_t>(KIVO_RSA_BYTES), d_blind, &d_len) != 0) {
        return -7;
    }
    const std::int32_t i4_ret = rsa_exptmod(em, static_cast<std::int32_t>(*em_len), param->hdr.img_sig, em_len,
                                            d_blind, d_len, auth_param_n, static_cast<std::int32_t>(KIVO_RSA_BYTES));
    secure_wipe(d_blind, sizeof d_blind);
    if (i4_ret != 0) {
        std::puts("Error: fail to peform pcks#1 pss encode for the encrypted kivo image");
        return -7;
    }
    return 0;
}

// Sign the digest into img_sig, again while the signature begins with the
// ASN.1 tag. *sig_len receives the signature's length. 0, -6 or -7.
std::int32_t iSignDigest(ImgProtParam *param, const std::uint8_t *digest, const std::uint8_t *auth_param_n,
                         std::uint32_t *sig_len)
{
    // Refused before the private-key operation, whose messages would show
    // the "modulus", here perhaps the exponent itself; neither value is shown.
    if (bExponentNotBelowModulus(param->auth_param_d, auth_param_n)) {
        std::puts("Error: the private exponent (AUTH_PARAM_D) is not below the modulus (AUTH_PARAM_N); are the two "
                  "swapped?");
        std::puts("Error: fail to peform pcks#1 pss encode for the encrypted kivo image");
        return -7;
    }
    std::uint8_t em[KIVO_RSA_BYTES];
    ResignWatch watch = {};
    for (;;) {
        std::memset(em, 0, sizeof em);
        std::uint32_t em_len = KIVO_RSA_BYTES;
        if (pkcs_1_pss_encode_sha256(digest, SHA256_DIGEST_BYTES, PSS_SALT_BYTES, KIVO_RSA_BITS, em, &em_len) != 0) {
            std::puts("Error: fail to peform pcks#1 pss encode for the encrypted kivo image");
            return -6;
        }
        std::puts("PKCS#1 PSS for hash of kivo image:");
        vHexDumpBuf(em, static_cast<std::int32_t>(em_len));
        if (iSignEncoding(param, em, &em_len, auth_param_n) != 0) {
            return -7;
        }
        if (param->hdr.img_sig[0] != KIVO_SIG_REFUSED_FIRST_BYTE) {
            *sig_len = em_len;
            return 0;
        }
        if (bResignStalled(&watch, em)) {
            std::printf("Error: fail to re-do signing, the salt has not changed for %d seconds (calendar clock "
                        "stands still)\n",
                        static_cast<int>(RESIGN_STALL_SECONDS));
            return -7;
        }
        std::puts("Warning: re-do signing due to data collision with asn1 signature");
    }
}

// Check the fresh signature the way the device does: the fixed-width public
// operation with exponent 65537, then PSS verification. 0, -8 or -9.
std::int32_t iVerifyPlatformFlow(const std::uint8_t *sig, const std::uint8_t *digest,
                                 const std::uint8_t *auth_param_n)
{
    std::uint8_t rev_sig[KIVO_RSA_BYTES];
    std::uint8_t rev_n[KIVO_RSA_BYTES];
    std::uint8_t pub_res[KIVO_RSA_BYTES];
    vReverse256(rev_sig, sig);
    vReverse256(rev_n, auth_param_n);
    (void)RSADecryption65537(rev_sig, rev_n, pub_res);
    // The encoded message computed from the signature, most significant byte first.
    vReverse256(rev_sig, pub_res);

    std::int32_t i4_verified = -10;
    if (pkcs_1_pss_decode_sha256(digest, SHA256_DIGEST_BYTES, rev_sig, KIVO_RSA_BYTES, PSS_SALT_BYTES, KIVO_RSA_BITS,
                                 &i4_verified) != 0) {
        std::puts("Error: fail to use platform flow to verify signature for the encrypted kivo image");
        return -8;
    }
    if (i4_verified != 1) {
        std::puts("Error: the verification result (by using platform flow) is incorrect se platform flow to "
                  "verify signature for the encrypted kivo image");
        return -9;
    }
    std::puts("Succeed to verify the signature of kivo image");
    return 0;
}

// Options 1 and 2: the cryptographic protections. Option 1 is refused; any
// other value signs. No file is opened before the signature has verified.
std::int32_t iProtKIVOImgV10_Op(std::int32_t option, ImgProtParam *param, const std::uint8_t *img,
                                ImgTmpOut *streamed, std::uint32_t img_len, const std::uint8_t *img_digest,
                                const char *out_file, const char *sig_file, const std::uint8_t *auth_param_n)
{
    if (option == 1) {
        std::puts("Error: not support encryption");
        return -1;
    }
    vPutLe32(param->hdr.img_sz, img_len);
    vPutLe32(param->hdr.prot_img_sz, img_len);

    std::uint8_t digest[SHA256_DIGEST_BYTES] = {};
    std::int32_t i4_ret = 0;
    if (img_digest != nullptr) {
        std::memcpy(digest, img_digest, sizeof digest);
    } else if (streamed != nullptr) {
        // A streamed image was hashed as it went by, or not at all.
        std::puts("Error: fail to process SHA256 for the encrypted kivo image");
        i4_ret = -5;
    } else {
        i4_ret = iHashImg(img, img_len, digest);
    }
    if (i4_ret != 0) {
        return i4_ret;
    }
    std::puts("Hash for kivo header + image:");
    vHexDumpBuf(digest, static_cast<std::int32_t>(SHA256_DIGEST_BYTES));

    std::uint32_t sig_len = 0U;
    i4_ret = iSignDigest(param, digest, auth_param_n, &sig_len);
    if (i4_ret == 0) {
        i4_ret = iVerifyPlatformFlow(param->hdr.img_sig, digest, auth_param_n);
    }
    if (i4_ret == 0) {
        i4_ret = iWriteSignedPair(img, streamed, img_len, param->hdr.img_sig, sig_len, out_file, sig_file);
    }
    return i4_ret;
}

}  // namespace

std::int32_t iProtKIVOImgV10(ImgProtParam *param, const std::uint8_t *img, std::uint32_t img_len,
                             const char *out_file, const char *sig_file,
                             const std::uint8_t *auth_param_n)
{
    return iProtKIVOImgDigestV10(param, img, img_len, nullptr, out_file, sig_file, auth_param_n);
}

namespace {

// The protection entry for a padded image held in img or streamed into its
// output's temporary.
std::int32_t iProtImgBody(ImgProtParam *param, const std::uint8_t *img, ImgTmpOut *streamed, std::uint32_t img_len,
                          const std::uint8_t *digest, const char *out_file, const char *sig_file,
                          const std::uint8_t *auth_param_n)
{
    if (img == nullptr && streamed == nullptr) {
        std::puts("Error: input kivo img buffer is NULL");
        return -1;
    }
    if (param == nullptr) {
        std::puts("Error: input parameter structure is NULL");
        return -1;
    }
    if (out_file == nullptr) {
        std::puts("Error: output file name is NULL");
        return -1;
    }
    if (sig_file == nullptr) {
        std::puts("Error: sig output file name is NULL");
        return -1;
    }
    if (auth_param_n == nullptr) {
        std::puts("Error: kivo img verification public key is NULL");
        return -1;
    }
    const std::uint8_t option = param->prot_option;
    if (option > PROT_OPTION_MAX) {
        std::printf("Error: protection option (%d) should be smaller than %d \n", option, PROT_OPTION_MAX);
        return -1;
    }
    param->hdr.prot_on = 1U;
    param->hdr.enc_on = (option == 1U) ? 1U : 0U;
    param->hdr.sig_on = (option != 0U) ? 1U : 0U;

    const std::uint32_t mask = PROT_OPTION_MASK[option];
    if ((param->cfg_flags & mask) != mask) {
        std::printf("Error: lack configuration for protection option %d (%08x)\n", option, param->cfg_flags);
        return -10;
    }
    if (option != 0U) {
        return iProtKIVOImgV10_Op(option, param, img, streamed, img_len, digest, out_file, sig_file, auth_param_n);
    }
    return iWritePlainImg(param, img, streamed, img_len, out_file);
}

}  // namespace

std::int32_t iProtKIVOImgDigestV10(ImgProtParam *param, const std::uint8_t *img, std::uint32_t img_len,
                                   const std::uint8_t *digest, const char *out_file, const char *sig_file,
                                   const std::uint8_t *auth_param_n)
{
    return iProtImgBody(param, img, nullptr, img_len, digest, out_file, sig_file, auth_param_n);
}

std::int32_t iProtKIVOImgStreamV10(ImgProtParam *param, ImgTmpOut *streamed, std::uint32_t img_len,
                                   const std::uint8_t *digest, const char *out_file, const char *sig_file,
                                   const std::uint8_t *auth_param_n)
{
    return iProtImgBody(param, nullptr, streamed, img_len, digest, out_file, sig_file, auth_param_n);
}

void vSetPlainHdrV10(ImgProtParam *param, std::uint32_t img_len)
{
    param->hdr.prot_on = 1U;
    param->hdr.enc_on = 0U;
    param->hdr.sig_on = 0U;
    vPutLe32(param->hdr.img_sz, img_len);
    vPutLe32(param->hdr.prot_img_sz, img_len);
    std::memset(param->hdr.img_sig, 0, sizeof param->hdr.img_sig);
    std::memset(param->hdr.dec_param, 0, sizeof param->hdr.dec_param);
}


std::int32_t iVerifyKIVOImgSigV10(const std::uint8_t *sig, const std::uint8_t *digest,
                                  const std::uint8_t *auth_param_n)
{
    return iVerifyPlatformFlow(sig, digest, auth_param_n);
}
