// The companion's image intake: the signing tool's probe record, worded in
// the companion's terms, then the read and zero padding.

#include "kivoimg/images/kivoimg_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "kivoimg/ground/kivoimg_hash.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

struct KindName {
    ImgKind kind;
    const char *name;
    const char *text;
};

constexpr KindName KIND_NAMES[] = {
    {IMG_KIND_ANDROID_BOOT, "android-boot", "Android boot image"},
    {IMG_KIND_ANDROID_DTBO, "android-dtbo", "Android DTBO image"},
    {IMG_KIND_RAW_LOADER, "raw-loader", "raw image with loader header"},
    {IMG_KIND_RAW, "raw", "raw image"},
};

void vTakeKind(ImgKind kind, KivoImg *img)
{
    img->kind = "unknown";
    img->kind_text = "unknown";
    for (const KindName &k : KIND_NAMES) {
        if (k.kind == kind) {
            img->kind = k.name;
            img->kind_text = k.text;
            return;
        }
    }
}

std::string sHex32(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
    return buf;
}

// Why a size query of the intake gave no size.
std::string sFileSzReason(const FileSzResult *res)
{
    switch (res->step) {
    case FILE_SZ_OK:
        return res->b_close_failed ? "its size query could not close it" : "it is empty";
    case FILE_SZ_NO_NAME:
        return "it has no name";
    case FILE_SZ_NOT_REGULAR:
        return "it is not a regular file";
    case FILE_SZ_OPEN:
        return "its size query cannot open it";
    case FILE_SZ_SEEK:
    case FILE_SZ_TELL:
        return "its size query cannot find its end";
    case FILE_SZ_TOO_LARGE:
        return "it is too large for 32-bit sizes";
    }
    return "its size is unknown";
}

// The refusal, in the companion's words, for where the probe stopped.
std::string sProbeReason(const ImgProbe *rec)
{
    switch (rec->fail_step) {
    case IMG_STEP_NONE:
        break;
    case IMG_STEP_NO_NAME:
        return "no file name";
    case IMG_STEP_OPEN:
        return "cannot open it";
    case IMG_STEP_READ:
        return "cannot read the first " + std::to_string(IMG_PROBE_SZ) + " bytes";
    case IMG_STEP_LOADER_SIZE:
        return "loader header data size " + sHex32(rec->loader_data_sz) + " plus its " +
               std::to_string(IMG_LOADER_HDR_SZ) + " bytes does not fit 32 bits";
    case IMG_STEP_FILE_SIZE:
        return "image size unknown: " + sFileSzReason(&rec->file_sz);
    case IMG_STEP_ALIGN_ZERO:
        return "the boot header's page_size, its alignment, is 0";
    case IMG_STEP_ALIGN_WRAP:
        return "image size " + sHex32(rec->img_sz) + " padded to a multiple of " + sHex32(rec->align_sz) +
               " does not fit 32 bits";
    }
    return "";
}

bool bSameStat(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size;
}

// The padding, in pieces from one block of zeros.
bool bFeedZeros(std::uint64_t zeros, const KivoImgSink &sink)
{
    static const std::uint8_t ZERO_PIECE[65536] = {};
    while (zeros > 0U) {
        const std::size_t n = (zeros < sizeof ZERO_PIECE) ? static_cast<std::size_t>(zeros) : sizeof ZERO_PIECE;
        if (!sink(ZERO_PIECE, n)) {
            return false;
        }
        zeros -= n;
    }
    return true;
}

// The image's img_sz bytes from fd, piece by piece, to sink; *got the bytes
// the file held of them. False on a read error (message given) or when the
// sink stopped (*b_sink_failed).
bool bFeedFile(int fd, const char *path, std::uint32_t img_sz, const KivoImgSink &sink, std::uint64_t *got,
               bool *b_sink_failed)
{
    std::vector<std::uint8_t> piece(KIVO_IMG_PIECE);
    *got = 0U;
    while (*got < img_sz) {
        const std::size_t want = std::min<std::uint64_t>(KIVO_IMG_PIECE, img_sz - *got);
        std::size_t n = 0U;
        if (!bReadAll(fd, piece.data(), want, &n)) {
            vKivoErr("%s: cannot read an image: %s", path, std::strerror(errno));
            return false;
        }
        *got += n;
        if (sink && n > 0U && !sink(piece.data(), n)) {
            *b_sink_failed = true;
            return false;
        }
        if (n < want) {
            break;
        }
    }
    return true;
}

// Read the image the probe measured in pieces; the reason when the file is
// not the one probed (or holds less than its header says). KIVOIMG_OK, or KIVOIMG_ERROR with *reason set, or with it empty
// after a message.
KivoExit iStreamPadded(const char *path, const struct stat *probed, KivoImg *img, const KivoImgSink &sink,
                       std::string *reason)
{
    const std::uint32_t padded = img->align_sz * ((img->img_sz + img->align_sz - 1U) / img->align_sz);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vKivoErr("%s: cannot open an image: %s", path, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    std::uint64_t got = 0U;
    bool b_sink_failed = false;
    bool b_ok = bFeedFile(fd, path, img->img_sz, sink, &got, &b_sink_failed);
    // The kinds whose size is the file's: a byte more is a file that grew.
    const bool b_file_sz = img->probe.kind == IMG_KIND_ANDROID_BOOT || img->probe.kind == IMG_KIND_RAW;
    bool b_end = true;
    if (b_ok && b_file_sz && got == img->img_sz && !bReadAtEnd(fd, &b_end)) {
        vKivoErr("%s: cannot read an image: %s", path, std::strerror(errno));
        b_ok = false;
    }
    struct stat now;
    close(fd);
    const bool b_same = stat(path, &now) == 0 && bSameStat(probed, &now);
    if (!b_ok) {
        return KIVOIMG_ERROR;
    }
    if (!b_same || !b_end || (b_file_sz && got != img->img_sz)) {
        *reason = "it changed while it was read";
        return KIVOIMG_ERROR;
    }
    if (got < img->img_sz) {
        *reason = "the header gives an image of " + std::to_string(img->img_sz) + " bytes, the file holds " +
                  std::to_string(got);
        return KIVOIMG_ERROR;
    }
    img->padded_sz = padded;
    img->zeros = padded - img->img_sz;
    if (sink && !bFeedZeros(img->zeros, sink)) {
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

}  // namespace

namespace {

// The intake up to the read, then the read, streamed to sink.
KivoExit iIntake(const char *path, KivoImg *img, const KivoImgSink &sink)
{
    img->padded_sz = 0U;
    img->zeros = 0U;
    img->img_sz = 0U;
    img->align_sz = 0U;
    img->kind = "unknown";
    img->kind_text = "unknown";
    std::memset(&img->probe, 0, sizeof img->probe);
    img->refusal.clear();

    std::uint64_t size = 0U;
    if (iCheckInputFile(path, "an image", &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (size == 0U) {
        vKivoErr("%s: is empty, not an image", path);
        return KIVOIMG_ERROR;
    }
    struct stat probed;
    if (size < IMG_PROBE_SZ) {
        img->refusal = std::to_string(size) + " bytes, shorter than the " + std::to_string(IMG_PROBE_SZ) +
                       " bytes the intake reads first";
    } else if (size > 0xFFFFFFFFU) {
        img->refusal = std::to_string(size) + " bytes, too large for the intake's 32-bit sizes";
    } else if (stat(path, &probed) != 0) {
        img->refusal = "it changed while it was read";
    } else if (!bCoreOk(tCoreCode(iProbeImg(path, &img->probe)))) {
        vTakeKind(img->probe.kind, img);
        img->refusal = sProbeReason(&img->probe);
    } else {
        vTakeKind(img->probe.kind, img);
        img->img_sz = img->probe.img_sz;
        img->align_sz = img->probe.align_sz;
        if (iStreamPadded(path, &probed, img, sink, &img->refusal) == KIVOIMG_OK) {
            return KIVOIMG_OK;
        }
        if (img->refusal.empty()) {
            vKivoFreeImg(img);
            return KIVOIMG_ERROR;
        }
    }
    vKivoErr("%s: image intake refuses it: %s", path, img->refusal.c_str());
    vKivoFreeImg(img);
    return KIVOIMG_ERROR;
}

}  // namespace

KivoExit iKivoStreamImg(const char *path, KivoImg *img, const KivoImgSink &sink)
{
    return iIntake(path, img, sink);
}

KivoExit iKivoHashImg(const char *path, KivoImg *img, std::uint8_t *digest)
{
    return iKivoCopyImgHashed(path, img, -1, nullptr, digest);
}

// With fd -1, nothing is written.
KivoExit iKivoCopyImgHashed(const char *path, KivoImg *img, int fd, const char *out, std::uint8_t *digest,
                            KivoHash *more, std::atomic<std::uint64_t> *counted)
{
    KivoHash h;
    vKivoHashBegin(&h);
    const KivoExit i_ret = iKivoStreamImg(path, img, [&](const std::uint8_t *p, std::size_t n) {
        vKivoHashAdd(&h, p, n);
        if (fd >= 0 && !bWriteAll(fd, p, n)) {
            vKivoErr("%s: cannot write: %s", out, std::strerror(errno));
            return false;
        }
        if (counted != nullptr) {
            counted->fetch_add(n);
        }
        return true;
    });
    if (more != nullptr) {
        *more = h;
    }
    if (!bKivoHashEnd(&h, digest) && i_ret == KIVOIMG_OK) {
        vKivoErr("%s: cannot hash the padded image", path);
        return KIVOIMG_ERROR;
    }
    return i_ret;
}

void vKivoFreeImg(KivoImg *img)
{
    img->padded_sz = 0U;
    img->zeros = 0U;
}

