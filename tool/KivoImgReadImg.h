#ifndef KIVO_IMG_READ_IMG_H
#define KIVO_IMG_READ_IMG_H

#include <cstdint>

// The driver's image intake, for the companion program: the size check,
// get_img_info, then the read step that pads the image with zero bytes to a
// whole multiple of the alignment. On success *img_buf (malloc'ed, the caller
// frees it) holds *padded_sz bytes and *img_sz, *align_sz are the intake's
// results; otherwise the driver's exit code for the failing step (-4, -5,
// -7 to -10) after the messages of the steps (not the driver's own lines).
std::int32_t iLoadPaddedImgV10(const char *in_file, std::uint32_t *img_sz, std::uint32_t *align_sz,
                               std::uint8_t **img_buf, std::uint32_t *padded_sz);

#endif
