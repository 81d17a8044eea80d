#include "prot/KivoImgProtCfgFileProc.h"

#include <cstdio>

void vHexDumpBuf(const std::uint8_t *buf, std::int32_t len)
{
    std::printf("0x");
    for (std::int32_t i = 0; i < len; i++) {
        std::printf("%02x", buf[i]);
    }
    std::printf("\n");
}
