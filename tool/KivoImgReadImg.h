#ifndef KIVO_IMG_READ_IMG_H
#define KIVO_IMG_READ_IMG_H

#include <cstdint>

// The driver's read step: read img_sz bytes of the image and pad them with
// zero bytes to a whole multiple of align_sz (as get_img_info gave them). On
// success *img_buf (malloc'ed, the caller frees it) holds *padded_sz bytes;
// otherwise returns the driver's exit code (-7 to -10) after its messages.
std::int32_t iReadPaddedImg(const char *in_file, std::uint32_t img_sz, std::uint32_t align_sz,
                            std::uint8_t **img_buf, std::uint32_t *padded_sz);

#endif
