// The configuration reader, the hexadecimal converter, the image intake
// (printing and print-free) and the file-size query.
#ifndef KIVO_IMG_PROT_CFG_FILE_PROC_H
#define KIVO_IMG_PROT_CFG_FILE_PROC_H

#include <cstdint>

#include "common/hex_dump.h"
#include "prot/KivoImgProt.h"

// Read the configuration file into param and the 256-byte modulus buffer.
std::int32_t iProcKIVOImgProtCfgFileV10(const char *cfg_file, ImgProtParam *param,
                                        std::uint8_t *auth_param_n);

// What a configuration holds that the reader accepts, or passes over,
// without a word, and a careful user would want to hear of. Line numbers
// count from 1; 0 is none. Indexes are those of pcCfgKeyName. No value is
// kept here.
constexpr std::uint32_t CFG_KEY_COUNT = 6U;

struct CfgReadNotes {
    std::uint32_t changed_line[CFG_KEY_COUNT];  // first line that gave an accepted key another value
    std::uint32_t longer_line[CFG_KEY_COUNT];   // first line whose key token is longer than the key's name
    bool b_bom;                                 // the first line begins with a byte order mark ...
    std::int32_t bom_key;                       // ... that hides this key (-1: none)
};

// The reader above, filling *notes as well when notes is not null.
std::int32_t iProcKIVOImgProtCfgFileNotesV10(const char *cfg_file, ImgProtParam *param, std::uint8_t *auth_param_n,
                                             CfgReadNotes *notes);

// The name of key idx (IMG_VER, PROT_OPTION, ENC_PARAM, DEC_PARAM,
// AUTH_PARAM_N, AUTH_PARAM_D, in the order they are tried); "" beyond them.
const char *pcCfgKeyName(std::uint32_t idx);

// Convert "0x" + 2*len hexadecimal digits into len bytes.
std::int32_t iConvHexStrToValBuf(const char *str, std::uint8_t *buf, std::uint32_t len);

// Recognise the input image; give its size and the boundary to pad it to.
// Prints what it found, or why it stopped, from the probe record below.
std::int32_t get_img_info(const char *path, std::uint32_t *img_sz, std::uint32_t *align_sz);

// A file's size in bytes; 0 for an empty file or after a failure message.
std::uint32_t ui4GetFileSz(const char *path);

// ---- the intake's findings as a record ----

// Why a file-size query gave no size. A close that fails after an earlier
// failure is reported as well, so it has a flag of its own.
enum FileSzStep : std::uint8_t {
    FILE_SZ_OK,
    FILE_SZ_NO_NAME,
    FILE_SZ_NOT_REGULAR,
    FILE_SZ_OPEN,
    FILE_SZ_SEEK,
    FILE_SZ_TELL,
    FILE_SZ_TOO_LARGE,
};

struct FileSzResult {
    FileSzStep step;
    bool b_close_failed;
    std::uint32_t size;  // 0 unless step is FILE_SZ_OK and the close succeeded
    std::uint64_t found_size;  // the size found, at FILE_SZ_TOO_LARGE
};

// The query of ui4GetFileSz without its messages.
void vQueryFileSz(const char *path, FileSzResult *res);

enum ImgKind : std::uint8_t {
    IMG_KIND_NONE,          // the intake stopped before it could tell
    IMG_KIND_ANDROID_BOOT,
    IMG_KIND_ANDROID_DTBO,
    IMG_KIND_RAW_LOADER,    // raw image behind a 512-byte loader header
    IMG_KIND_RAW,
};

// Where the intake stopped; each step has one result code of get_img_info.
enum ImgProbeStep : std::uint8_t {
    IMG_STEP_NONE,          // it did not stop: 0
    IMG_STEP_NO_NAME,       // no path: -2
    IMG_STEP_OPEN,          // -5
    IMG_STEP_READ,          // fewer than the 608 bytes it recognises by: -6
    IMG_STEP_LOADER_SIZE,   // loader data size plus its header beyond 32 bits: -8
    IMG_STEP_FILE_SIZE,     // a boot or raw image's size is unknown: -8
    IMG_STEP_ALIGN_ZERO,    // -7
    IMG_STEP_ALIGN_WRAP,    // size rounded up to the alignment beyond 32 bits: -8
};

// Bytes the intake reads to recognise an image.
constexpr std::uint32_t IMG_PROBE_SZ = 608U;
// The loader header in front of a raw image's data.
constexpr std::uint32_t IMG_LOADER_HDR_SZ = 512U;
// Most header fields any kind has (the boot header's eight).
constexpr std::uint32_t IMG_HDR_FIELDS_MAX = 8U;

struct ImgHdrField {
    const char *name;       // a static text, as the intake names the field
    std::uint32_t value;
};

// What the intake found in an image, or where it stopped. Filled by
// iProbeImg, which prints nothing and keeps nothing between calls, so that
// any number of threads may probe at once, each into its own record.
struct ImgProbe {
    ImgKind kind;
    ImgProbeStep fail_step;
    std::int32_t code;                      // get_img_info's result for fail_step
    std::uint32_t field_count;              // header fields read, in header order
    ImgHdrField fields[IMG_HDR_FIELDS_MAX];
    char boot_magic[9];                     // a boot header's first 8 bytes, NUL-ended; else ""
    std::uint32_t loader_data_sz;           // a loader header's data size
    std::uint32_t img_sz;                   // meaningful on success, and at IMG_STEP_ALIGN_WRAP
    std::uint32_t align_sz;                 // likewise
    FileSzResult file_sz;                   // the size query's outcome, for IMG_STEP_FILE_SIZE
};

// Recognise the image at path into *rec without printing. Returns rec->code:
// 0, or get_img_info's code for the step that stopped it.
std::int32_t iProbeImg(const char *path, ImgProbe *rec);

#endif
