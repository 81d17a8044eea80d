// The map of an image file: which form it is in (an input, a signed output, an option-0 output), its regions, its payload.
#ifndef KIVOIMG_MAP_H
#define KIVOIMG_MAP_H

// The payload is what a signature covers or the option-0 header protects:
// the padded image. An input holds it less its zero padding; a signed
// output holds it followed by 256 signature bytes; an option-0 output holds
// it after the 576-byte header. Two files carry the same firmware when
// their payloads are equal, whatever wraps them.

#include <cstdint>
#include <string>
#include <vector>

#include "kivoimg/ground/kivoimg_json.h"
#include "prot/KivoImgProtCfgFileProc.h"
#include "kivoimg/ground/kivoimg_status.h"

enum KivoForm : std::uint8_t {
    KIVO_FORM_INPUT,          // as the signing tool takes it
    KIVO_FORM_SIGNED,         // its last 256 bytes verify over the rest with the key given
    KIVO_FORM_MAYBE_SIGNED,   // no key given, and its length is a padded size plus 256
    KIVO_FORM_OPTION0,        // begins with the 576-byte protected header
};

// What the signature check of a file's last 256 bytes found, when made.
enum KivoTailCheck : std::uint8_t {
    KIVO_TAIL_UNCHECKED,   // no key
    KIVO_TAIL_VALID,
    KIVO_TAIL_INVALID,
};

struct KivoShape {
    KivoForm form;
    std::uint64_t file_sz;
    ImgProbe probe;               // the intake's record for the whole file
    std::uint64_t payload_off;    // where the payload begins in the file
    std::uint64_t payload_file;   // bytes of the payload in the file
    std::uint64_t payload_zeros;  // zero bytes after them that are not in the file (an input's padding)
    std::uint64_t image_len;      // bytes of the payload that are the image itself, as far as known
    std::uint32_t prot_img_sz;    // an option-0 header's protected size
    std::uint32_t boot_version;   // a boot header's header_version (1 and 2 add parts)
    std::uint32_t boot_recovery_dtbo_size;
    std::uint32_t boot_dtb_size;
};

// One region of the file: where it begins, its length, what it is.
struct KivoRegion {
    std::string name;
    std::uint64_t offset;
    std::uint64_t size;
    std::string note;
};

// The padded size the intake would give the first len bytes of a file it
// probed as *probe (a boot or raw image takes the file's length, the other
// kinds their header's).
std::uint64_t uKivoPaddedSizeOf(const ImgProbe *probe, std::uint64_t len);

// Whether a file of file_sz bytes is long enough and shaped as a padded
// image followed by a 256-byte signature.
bool bKivoLooksSigned(const ImgProbe *probe, std::uint64_t file_sz);

// Whether the first bytes of a file (len of them) are an option-0 header:
// its magic and its 576-byte size.
bool bKivoIsProtHdr(const std::uint8_t *first, std::size_t len);

// The shape of the file at path: its form (tail says what a check of its
// last 256 bytes found), where its payload lies. KIVOIMG_OK, or
// KIVOIMG_ERROR after a message (unreadable, or refused by the intake).
KivoExit iKivoReadShape(const char *path, KivoTailCheck tail, KivoShape *shape);

// The regions of a shaped file, in file order; bytes the file does not hold
// (an input's padding) are listed where they would go.
std::vector<KivoRegion> tKivoRegions(const KivoShape *shape);

// The form's short name and its sentence.
const char *pKivoFormName(KivoForm form);
const char *pKivoFormText(KivoForm form);

// The regions as the document's array, and as a table on standard output.
KivoJson tKivoRegionsJson(const std::vector<KivoRegion> &regions);
void vKivoPrintRegions(const std::vector<KivoRegion> &regions);

// Reads a file's payload in order, the padding's zeros included.
struct KivoPayloadReader {
    int fd;
    std::uint64_t left_file;    // payload bytes still to read from the file
    std::uint64_t left_zeros;   // zero bytes still to give after them
};

// Open the payload of a shaped file. KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iKivoPayloadOpen(const char *path, const KivoShape *shape, KivoPayloadReader *r);
// Up to cap bytes of the payload into buf; *got 0 at its end. KIVOIMG_OK or
// KIVOIMG_ERROR after a message (the file shrank, or a read failed).
KivoExit iKivoPayloadRead(KivoPayloadReader *r, const char *path, std::uint8_t *buf, std::size_t cap, std::size_t *got);
void vKivoPayloadClose(KivoPayloadReader *r);

// SHA-256 of a shaped file's payload. KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iKivoPayloadDigest(const char *path, const KivoShape *shape, std::uint8_t *digest);

#endif
