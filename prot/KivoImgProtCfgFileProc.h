#ifndef KIVO_IMG_PROT_CFG_FILE_PROC_H
#define KIVO_IMG_PROT_CFG_FILE_PROC_H

#include <cstdint>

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
std::int32_t get_img_info(const char *path, std::uint32_t *img_sz, std::uint32_t *align_sz);

// A file's size in bytes; 0 for an empty file or after a failure message.
std::uint32_t ui4GetFileSz(const char *path);

// Print "0x", two lower-case hexadecimal digits per byte, and a newline.
void vHexDumpBuf(const std::uint8_t *buf, std::int32_t len);

#endif
