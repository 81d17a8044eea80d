// The one hexadecimal dump the signing tool prints, shared by every module.
#ifndef KIVO_HEX_DUMP_H
#define KIVO_HEX_DUMP_H

#include <cstdint>
#include <cstdio>

// Print "0x", two lower-case hexadecimal digits per byte, and a newline.
inline void vHexDumpBuf(const std::uint8_t *buf, std::int32_t len)
{
    std::printf("0x");
    for (std::int32_t i = 0; i < len; i++) {
        std::printf("%02x", buf[i]);
    }
    std::printf("\n");
}

#endif
