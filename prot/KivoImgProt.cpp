#include "prot/KivoImgProt.h"

#include <cstdio>
#include <cstring>

#include "prot/KivoImgProtCfgFileProc.h"

namespace {

constexpr std::uint8_t PROT_OPTION_MAX = 2U;

// Required configuration keys per option.
constexpr std::uint32_t PROT_OPTION_MASK[PROT_OPTION_MAX + 1U] = {
    CFG_PROT_OPTION,
    CFG_PROT_OPTION | CFG_AUTH_PARAM_D | CFG_AUTH_PARAM_N | CFG_ENC_PARAM | CFG_DEC_PARAM,
    CFG_PROT_OPTION | CFG_AUTH_PARAM_D | CFG_AUTH_PARAM_N,
};

// Close a file after a failed write; the write failure stays the result.
void vCloseAfterWriteFail(std::FILE *fp, const char *file)
{
    if (std::fclose(fp) != 0) {
        std::printf("Error: fail to close the file for the protected kivo image with header (%s)\n", file);
    }
}

// Option 0: the 576-byte header followed by the padded image.
std::int32_t iWritePlainImg(ImgProtParam *param, const std::uint8_t *img, std::uint32_t img_len,
                            const char *out_file)
{
    vPutLe32(param->hdr.img_sz, img_len);
    vPutLe32(param->hdr.prot_img_sz, img_len);
    std::memset(param->hdr.img_sig, 0, sizeof param->hdr.img_sig);
    std::memset(param->hdr.dec_param, 0, sizeof param->hdr.dec_param);

    std::FILE *fp = std::fopen(out_file, "wb");
    if (fp == nullptr) {
        std::printf("Error: fail to open the file for the protected kivo image with header (%s)\n", out_file);
        return -2;
    }
    if (std::fwrite(&param->hdr, 1U, KIVO_IMG_HDR_SZ, fp) != KIVO_IMG_HDR_SZ) {
        std::printf("Error: fail to write header (%d) to the file (%s)\n", static_cast<int>(KIVO_IMG_HDR_SZ),
                    out_file);
        vCloseAfterWriteFail(fp, out_file);
        return -4;
    }
    if (std::fwrite(img, 1U, img_len, fp) != img_len) {
        std::printf("Error: fail to write protected image data (%d) to the file (%s)\n",
                    static_cast<int>(img_len), out_file);
        vCloseAfterWriteFail(fp, out_file);
        return -4;
    }
    if (std::fclose(fp) != 0) {
        std::printf("Error: fail to close the file for the protected kivo image with header (%s)\n", out_file);
        return -3;
    }
    return 0;
}

// Options 1 and 2: the cryptographic protections.
std::int32_t iProtKIVOImgV10_Op(std::int32_t option, ImgProtParam *param, const std::uint8_t *img,
                                std::uint32_t img_len, const char *out_file, const char *sig_file,
                                const std::uint8_t *auth_param_n)
{
    (void)param;
    (void)img;
    (void)img_len;
    (void)out_file;
    (void)sig_file;
    (void)auth_param_n;
    if (option == 1) {
        std::puts("Error: not support encryption");
        return -1;
    }
    std::puts("Error: signing is not available in this build");
    return -5;
}

}  // namespace

std::int32_t iProtKIVOImgV10(ImgProtParam *param, const std::uint8_t *img, std::uint32_t img_len,
                             const char *out_file, const char *sig_file,
                             const std::uint8_t *auth_param_n)
{
    if (img == nullptr) {
        std::puts("Error: input kivo img buffer is NULL");
        return -1;
    }
    if (param == nullptr) {
        std::puts("Error: input parameter structure is NULL");
        return -1;
    }
    if (out_file == nullptr) {
        std::puts("Error: output file name is NULL");
        return -1;
    }
    if (sig_file == nullptr) {
        std::puts("Error: sig output file name is NULL");
        return -1;
    }
    if (auth_param_n == nullptr) {
        std::puts("Error: kivo img verification public key is NULL");
        return -1;
    }
    const std::uint8_t option = param->prot_option;
    if (option > PROT_OPTION_MAX) {
        std::printf("Error: protection option (%d) should be smaller than %d \n", option, PROT_OPTION_MAX);
        return -1;
    }
    param->hdr.prot_on = 1U;
    param->hdr.enc_on = (option == 1U) ? 1U : 0U;
    param->hdr.sig_on = (option != 0U) ? 1U : 0U;

    const std::uint32_t mask = PROT_OPTION_MASK[option];
    if ((param->cfg_flags & mask) != mask) {
        std::printf("Error: lack configuration for protection option %d (%08x)\n", option, param->cfg_flags);
        return -10;
    }
    if (option != 0U) {
        return iProtKIVOImgV10_Op(option, param, img, img_len, out_file, sig_file, auth_param_n);
    }
    return iWritePlainImg(param, img, img_len, out_file);
}
