#ifndef KIVO_IMG_PROT_CFG_FILE_PROC_H
#define KIVO_IMG_PROT_CFG_FILE_PROC_H

#include <cstdint>

#include "prot/KivoImgProt.h"

// Read the configuration file into param and the 256-byte modulus buffer.
std::int32_t iProcKIVOImgProtCfgFileV10(const char *cfg_file, ImgProtParam *param,
                                        std::uint8_t *auth_param_n);

// Convert "0x" + 2*len hexadecimal digits into len bytes.
std::int32_t iConvHexStrToValBuf(const char *str, std::uint8_t *buf, std::uint32_t len);

// Recognise the input image; give its size and the boundary to pad it to.
std::int32_t get_img_info(const char *path, std::uint32_t *img_sz, std::uint32_t *align_sz);

// A file's size in bytes; 0 for an empty file or after a failure message.
std::uint32_t ui4GetFileSz(const char *path);

// Print "0x", two lower-case hexadecimal digits per byte, and a newline.
void vHexDumpBuf(const std::uint8_t *buf, std::int32_t len);

#endif
