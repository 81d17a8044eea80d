// The companion's image intake: a file recognised, measured, read and padded as the signing tool does.
#ifndef KIVOIMG_IMAGE_H
#define KIVOIMG_IMAGE_H

// Image intake for kivoimg: the signing tool's own recognition and size
// check, then the read and zero padding, run on a file, with what the
// intake found.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "prot/KivoImgProtCfgFileProc.h"
#include "kivoimg/ground/kivoimg_hash.h"
#include "kivoimg/ground/kivoimg_status.h"

// The padded image is the image's bytes and then zeros zero bytes; neither
// is held: the image is read in pieces, the padding (a header may claim
// almost 4 GiB of it) handed on from a block of zeros.
struct KivoImg {
    std::uint32_t padded_sz;   // img_sz + zeros
    std::uint32_t zeros;       // zero bytes of padding after the image
    std::uint32_t img_sz;      // bytes of the file that make up the image
    std::uint32_t align_sz;
    const char *kind;          // short name: "android-boot", "android-dtbo", "raw-loader", "raw"
    const char *kind_text;     // for people: "Android boot image", ...
    ImgProbe probe;            // the intake's record: kind, header fields, where it stopped
    std::string refusal;       // why the intake refused the file, when it did
};

void vKivoFreeImg(KivoImg *img);

// Bytes an image is read in, and the most a piece handed on holds.
constexpr std::size_t KIVO_IMG_PIECE = 1U << 20U;

// Where the pieces of a streamed image go, in order: the image's bytes, then
// its zero padding. False stops the read (the sink said why).
using KivoImgSink = std::function<bool(const std::uint8_t *piece, std::size_t len)>;

// Run the intake on path: the signing tool's recognition and size check,
// then, without holding the image, the file read in
// pieces of KIVO_IMG_PIECE bytes into one buffer used again and again, each
// piece handed to sink, then the padding in pieces from a block of zeros.
// With no sink the file is read through (to find a file that changes
// meanwhile) and the padding only counted. *img is filled (release it with
// vKivoFreeImg). KIVOIMG_OK, or KIVOIMG_ERROR after a message
// (the intake's reason, or none when the sink failed).
KivoExit iKivoStreamImg(const char *path, KivoImg *img, const KivoImgSink &sink);

// SHA-256 of the padded image, streamed. KIVOIMG_OK or KIVOIMG_ERROR after
// a message.
KivoExit iKivoHashImg(const char *path, KivoImg *img, std::uint8_t *digest);

// The same, with each piece also written to fd as it comes (out names fd
// in a message). more, when not null, receives the hash still open, for the
// bytes a caller writes after the image; counted, when not null, grows by
// each piece's length.
KivoExit iKivoCopyImgHashed(const char *path, KivoImg *img, int fd, const char *out, std::uint8_t *digest,
                            KivoHash *more = nullptr, std::atomic<std::uint64_t> *counted = nullptr);

#endif
