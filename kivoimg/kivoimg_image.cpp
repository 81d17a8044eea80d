// The companion's image intake: the signing tool's recognition, size check, read and padding on a file.

#include "kivoimg/kivoimg_image.h"

#include <cstdlib>
#include <cstring>

#include "kivoimg/kivoimg_io.h"
#include "kivoimg/kivoimg_util.h"
#include "tool/KivoImgReadImg.h"

namespace {

// The least the intake reads to recognise an image.
constexpr std::uint64_t INTAKE_PROBE_SZ = 608U;

// One entry maps a line of captured intake output to the two names reported for that kind.
struct KindLine {
    const char *line;   // the line the intake prints for the kind it recognised
    const char *kind;
    const char *text;
};

constexpr KindLine KIND_LINES[] = {
    {"is bootimg format...", "android-boot", "Android boot image"},
    {"is dtboimg format...", "android-dtbo", "Android DTBO image"},
    {"Raw format with mkimage hdr...", "raw-loader", "raw image with loader header"},
    {"Raw format without mkimage hdr...", "raw", "raw image"},
};

// The kind the intake announced in its output.
void vTakeKind(const std::string &text, KivoImg *img)
{
    img->kind = "unknown";
    img->kind_text = "unknown";
    // The match takes in the line end, so the announcement must be the whole first line of the
    // text. A longer first line that merely starts the same way leaves the kind "unknown".
    for (const KindLine &k : KIND_LINES) {
        const std::string line = std::string(k.line) + "\n";
        if (text.compare(0, line.size(), line) == 0) {
            img->kind = k.kind;
            img->kind_text = k.text;
            return;
        }
    }
}

}  // namespace

int iKivoLoadImg(const char *path, KivoImg *img)
{
    // Every field the early returns leave behind is set first, so a caller can read refusal or
    // call vKivoFreeImg after any failure.
    img->buf = nullptr;
    img->padded_sz = 0U;
    img->img_sz = 0U;
    img->align_sz = 0U;
    img->kind = "unknown";
    img->kind_text = "unknown";
    img->intake_text.clear();
    img->refusal.clear();

    std::uint64_t size = 0U;
    if (iCheckInputFile(path, "an image", &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (size == 0U) {
        vKivoErr("%s: is empty, not an image", path);
        return KIVOIMG_ERROR;
    }
    // A file of 607 bytes stops here with its size in refusal, while one of 608 goes on to the
    // intake.
    if (size < INTAKE_PROBE_SZ) {
        img->refusal = std::to_string(size) + " bytes, shorter than the 608 bytes the intake reads first";
        vKivoErr("%s: image intake refuses it: %s", path, img->refusal.c_str());
        return KIVOIMG_ERROR;
    }
    // The intake's printed output is the only source for its kind and its reason, so the capture
    // has to enclose the call.
    KivoCapture cap;
    if (iCaptureBegin(&cap) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::int32_t i4_ret = iLoadPaddedImgV10(path, &img->img_sz, &img->align_sz, &img->buf, &img->padded_sz);
    vCaptureEnd(&cap, &img->intake_text);
    // Runs before the result is tested, so a refused file still carries the kind that was
    // announced.
    vTakeKind(img->intake_text, img);
    if (i4_ret != 0) {
        img->refusal = sCaptureReason(img->intake_text);
        vKivoErr("%s: image intake refuses it: %s", path, img->refusal.c_str());
        vKivoFreeImg(img);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

void vKivoFreeImg(KivoImg *img)
{
    // Clearing the pointer makes a second call harmless, since free accepts null.
    std::free(img->buf);
    img->buf = nullptr;
    img->padded_sz = 0U;
}
