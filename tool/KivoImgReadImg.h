// The driver's image steps: size, read and padding, and the same-file checks.
#ifndef KIVO_IMG_READ_IMG_H
#define KIVO_IMG_READ_IMG_H

#include <cstdint>
#include <sys/types.h>

// The driver's image steps: the size check, the read and zero padding, and
// the checks that keep a run from signing a file other than the one it
// measured, or from writing over one of its own inputs.

// The input image as it was when its size was measured: the image is opened
// three times (size, intake, read), and a file replaced or grown in between
// must not be signed as whatever the last read saw.
struct ImgIdentity {
    bool b_known;        // the name could be looked up before the size was measured
    dev_t dev;
    ino_t ino;
    std::uint32_t size;  // the size measured by ui4GetFileSz
};

// Note the image's identity, then measure it with ui4GetFileSz; the size
// (0 for an empty, missing or unusable file) is also left in id->size.
std::uint32_t ui4MeasureImg(const char *in_file, ImgIdentity *id);

// The padded image size: img_sz rounded up to a whole multiple of align_sz
// (the image intake has made sure this neither divides by zero nor wraps).
inline std::uint32_t ui4PaddedImgSz(std::uint32_t img_sz, std::uint32_t align_sz)
{
    return align_sz * ((img_sz + align_sz - 1U) / align_sz);
}

// Read img_sz bytes of the image and pad them with zero bytes to a whole
// multiple of align_sz (as get_img_info gave them), checking through the
// same handle that the file is still the one measured. On success *img_buf
// (release it with std::free) holds *padded_sz bytes; otherwise returns the
// driver's exit code (-7 to -10) after its messages.
std::int32_t iReadPaddedImg(const char *in_file, std::uint32_t img_sz, std::uint32_t align_sz,
                            const ImgIdentity *id, std::uint8_t **img_buf, std::uint32_t *padded_sz);

// The same read, with the image hashed while it is read when digest is not
// null: a thread of its own reads the image in chunks and this one hashes
// each as it lands, then the zero padding. *b_hashed tells whether digest
// then holds the SHA-256 of the *padded_sz bytes; it stays false when no
// thread could be started (the image is then read in one request, as
// iReadPaddedImg does) or the hash failed, and on every failure.
std::int32_t iReadHashPaddedImg(const char *in_file, std::uint32_t img_sz, std::uint32_t align_sz,
                                const ImgIdentity *id, std::uint8_t **img_buf, std::uint32_t *padded_sz,
                                std::uint8_t *digest, bool *b_hashed);

struct ImgTmpOut;

// The image streamed: read in pieces of about 1 MiB through a few buffers
// used again and again, each piece (the padding as zeros) written to out
// (when not null) and hashed into digest (when not null) as it comes, on a
// reader thread beside the hasher, or on this thread alone when no thread
// can start. Memory does not grow with the image. The same checks and
// codes (-7 to -10) as iReadHashPaddedImg; a failed write to out is left in
// out for the writer to report. On success *padded_sz is the padded length
// and *b_hashed tells whether digest holds its SHA-256.
std::int32_t iStreamPaddedImg(const char *in_file, std::uint32_t img_sz, std::uint32_t align_sz,
                              const ImgIdentity *id, ImgTmpOut *out, std::uint8_t *digest, bool *b_hashed,
                              std::uint32_t *padded_sz);

// Is out_file (if it exists) the configuration or the image, whatever name
// or link it is reached by? Prints the reason when it is; what names the
// output ("output file", "sig output file").
bool bOutputIsInput(const char *what, const char *out_file, const char *cfg_file, const char *in_file,
                    const ImgIdentity *id);

#endif
