// The companion's image intake: a file recognised, measured, read and padded as the signing tool does.
#ifndef KIVOIMG_IMAGE_H
#define KIVOIMG_IMAGE_H

// Image intake for kivoimg: the signing tool's own recognition, size check,
// read and zero padding, run on a file, with what the intake found.

#include <cstdint>
#include <string>

struct KivoImg {
    std::uint8_t *buf;         // the padded image (malloc'ed), padded_sz bytes
    std::uint32_t padded_sz;
    std::uint32_t img_sz;      // bytes of the file that make up the image
    std::uint32_t align_sz;
    const char *kind;          // short name: "android-boot", "android-dtbo", "raw-loader", "raw"
    const char *kind_text;     // for people: "Android boot image", ...
    std::string intake_text;   // every line the intake printed (its header fields)
    std::string refusal;       // why the intake refused the file, when it did
};

// Run the intake on path. KIVOIMG_OK with *img filled (release it with
// vKivoFreeImg), or KIVOIMG_ERROR after a message with the intake's reason.
int iKivoLoadImg(const char *path, KivoImg *img);

void vKivoFreeImg(KivoImg *img);

#endif
