// The companion's image intake: a file recognised, measured, read and padded as the signing tool does.
#ifndef KIVOIMG_IMAGE_H
#define KIVOIMG_IMAGE_H

// Image intake for kivoimg: the signing tool's own recognition and size
// check, then the read and zero padding, run on a file, with what the
// intake found.

#include <cstdint>
#include <string>
#include <vector>

#include "prot/KivoImgProtCfgFileProc.h"

struct KivoImg {
    std::uint8_t *buf;         // the padded image (in data), padded_sz bytes
    std::uint32_t padded_sz;
    std::uint32_t img_sz;      // bytes of the file that make up the image
    std::uint32_t align_sz;
    const char *kind;          // short name: "android-boot", "android-dtbo", "raw-loader", "raw"
    const char *kind_text;     // for people: "Android boot image", ...
    ImgProbe probe;            // the intake's record: kind, header fields, where it stopped
    std::string refusal;       // why the intake refused the file, when it did
    std::vector<std::uint8_t> data;  // holds buf
};

// Run the intake on path. KIVOIMG_OK with *img filled (release it with
// vKivoFreeImg), or KIVOIMG_ERROR after a message with the intake's reason.
int iKivoLoadImg(const char *path, KivoImg *img);

void vKivoFreeImg(KivoImg *img);

#endif
