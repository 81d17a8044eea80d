#include "prot/KivoImgProt.h"

#include <cstdio>
#include <cstring>

#include "prot/KivoImgProtCfgFileProc.h"

void vInitImgProtParam(ImgProtParam *param)
{
    std::memset(param, 0, sizeof *param);
    std::memcpy(param->hdr.magic, "EET ORV ", sizeof param->hdr.magic);
    vPutLe32(param->hdr.hdr_sz, KIVO_IMG_HDR_SZ);
}

std::int32_t iProtKIVOImgV10(ImgProtParam *param, const std::uint8_t *img, std::uint32_t img_len,
                             const char *out_file, const char *sig_file,
                             const std::uint8_t *auth_param_n)
{
    (void)param;
    (void)img;
    (void)img_len;
    (void)out_file;
    (void)sig_file;
    (void)auth_param_n;
    return -1;
}
