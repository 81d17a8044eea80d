// KivoImgSignEnTool: protects a kivo image as its configuration file says.
//   KivoImgSignEnTool cfg in out sig

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/secure_wipe.h"
#include "crypto/sha256.h"
#include "prot/KivoImgGuard.h"
#include "prot/KivoImgOutFile.h"
#include "prot/KivoImgProt.h"
#include "prot/KivoImgProtCfgFileProc.h"
#include "tool/KivoImgReadImg.h"

namespace {

void vPrintUsage()
{
    std::printf("Usage: KivoImgSignEnTool [cfg] [in] [out] [align_sz]\n");
    std::printf("       Version: 1.2 (draft)\n");
    std::printf("       [cfg]: configuration file for kivo image protection\n");
    std::printf("       [in]:  plain kivo image binary file\n");
    std::printf("       [out]: protected kivo image binary file with header\n");
    std::printf("       [sig]: signature file name(for OTA) \n");
}

// Options whose output can be streamed into its temporary as the image is
// read; the others write nothing.
bool bStreamsOutput(const ImgProtParam *param)
{
    return param->prot_option == 0U || param->prot_option == PROT_OPTION_SIGN;
}

// Read the image: streamed into OUT's temporary where one can be made (the
// option-0 header first), else into one buffer as the in-place writers
// need it. The driver's exit code (-7 to -10) or 0.
std::int32_t iTakeImg(const char *in_file, const char *out_file, const char *sig_file, std::uint32_t img_sz,
                      std::uint32_t align_sz, const ImgIdentity *id, ImgProtParam *param, ImgTmpOut *tmp,
                      bool *b_streamed, std::uint8_t **img_buf, std::uint32_t *padded_sz, std::uint8_t *digest,
                      bool *b_hashed)
{
    std::uint8_t *want_digest = (param->prot_option == PROT_OPTION_SIGN) ? digest : nullptr;
    *b_streamed = bStreamsOutput(param) && sig_file != nullptr && iOpenImgTmpOutV10(out_file, tmp) == 0;
    if (!*b_streamed) {
        return iReadHashPaddedImg(in_file, img_sz, align_sz, id, img_buf, padded_sz, want_digest, b_hashed);
    }
    if (param->prot_option == 0U) {
        vSetPlainHdrV10(param, ui4PaddedImgSz(img_sz, align_sz));
        (void)bWriteImgTmpOutV10(tmp, &param->hdr, sizeof param->hdr);
    }
    return iStreamPaddedImg(in_file, img_sz, align_sz, id, tmp, want_digest, b_hashed, padded_sz);
}

// The protection entry for the image as iTakeImg took it.
std::int32_t iProtect(ImgProtParam *param, ImgTmpOut *streamed, const std::uint8_t *img_buf, std::uint32_t padded_sz,
                      const std::uint8_t *digest, const char *out_file, const char *sig_file,
                      const std::uint8_t *auth_param_n)
{
    if (streamed != nullptr) {
        return iProtKIVOImgStreamV10(param, streamed, padded_sz, digest, out_file, sig_file, auth_param_n);
    }
    return iProtKIVOImgDigestV10(param, img_buf, padded_sz, digest, out_file, sig_file, auth_param_n);
}

// The run sequence; returns the exit code.
std::int32_t iRunTool(const char *cfg_file, const char *in_file, const char *out_file, const char *sig_file,
                      ImgProtParam *param)
{
    vInitImgProtParam(param);
    std::uint8_t *auth_param_n = static_cast<std::uint8_t *>(std::malloc(KIVO_RSA_BYTES));
    if (auth_param_n == nullptr) {
        std::puts("Error: fail to allocate memory for kivo image verification RSA2048 public key  !!!");
        return -2;
    }
    std::memset(auth_param_n, 0, KIVO_RSA_BYTES);

    std::int32_t i4_ret = 0;
    std::uint8_t *img_buf = nullptr;
    std::uint32_t ui4_img_sz = 0U;
    std::uint32_t ui4_align_sz = 0U;
    std::uint32_t ui4_padded_sz = 0U;
    ImgIdentity img_id = {};
    std::uint8_t digest[SHA256_DIGEST_BYTES] = {};
    bool b_hashed = false;
    bool b_streamed = false;
    ImgTmpOut tmp = {};
    tmp.fd = -1;

    std::printf("Start to process kivo img prot cfg file (%s) !!!\n", cfg_file);
    if (iProcKIVOImgProtCfgFileV10(cfg_file, param, auth_param_n) != 0) {
        std::printf("Error: fail to process kivo img prot cfg file (%s) !!!\n", cfg_file);
        i4_ret = -3;
    } else {
        std::printf("Succeed to process kivo img prot cfg file (%s) !!!\n", cfg_file);
        std::printf("Start to protect kivo image binary file (%s)!!!\n", in_file);
        if (ui4MeasureImg(in_file, &img_id) == 0U) {
            std::printf("Error: file of kivo image binary file (%s) is 0\n", in_file);
            i4_ret = -4;
        } else if (get_img_info(in_file, &ui4_img_sz, &ui4_align_sz) != 0) {
            std::puts("Error: get_img_info...");
            i4_ret = -5;
        } else {
            // Only a signature needs the digest; the image is hashed while it is read.
            i4_ret = iTakeImg(in_file, out_file, sig_file, ui4_img_sz, ui4_align_sz, &img_id, param, &tmp,
                              &b_streamed, &img_buf, &ui4_padded_sz, digest, &b_hashed);
        }
    }
    // Output and signature may name the same file; neither may be an input.
    if (i4_ret == 0 && (bOutputIsInput("output file", out_file, cfg_file, in_file, &img_id) ||
                        bOutputIsInput("sig output file", sig_file, cfg_file, in_file, &img_id) ||
                        iProtect(param, b_streamed ? &tmp : nullptr, img_buf, ui4_padded_sz,
                                 b_hashed ? digest : nullptr, out_file, sig_file, auth_param_n) != 0)) {
        std::printf("Error: fail to protect kivo image binary file (%s)\n", in_file);
        i4_ret = -11;
    }
    // A temporary not put in place goes.
    if (b_streamed) {
        vDropImgTmpOutV10(&tmp);
    }
    std::free(img_buf);
    std::free(auth_param_n);
    if (i4_ret == 0) {
        std::printf("sign image ok! (%s -> %s(%s))!!!\n", in_file, out_file, sig_file);
    }
    return i4_ret;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        vPrintUsage();
        return -1;
    }
    std::puts("Info");
    std::printf("hdr size = %d\n", static_cast<int>(sizeof(ImgProtHdr)));
    std::printf("sizeof(long) = %d\n", static_cast<int>(sizeof(long)));
    std::printf("sizeof(long long) = %d\n", static_cast<int>(sizeof(long long)));
    std::printf("sizeof(int) = %d\n", static_cast<int>(sizeof(int)));

    // Out of core dumps before the configuration, and its private exponent,
    // is read. A refusal is reported and the run goes on, as it would on a
    // system without these settings.
    (void)iNoCoreDumpsV10();
    ImgProtParam param;
    const std::int32_t i4_ret = iRunTool(argv[1], argv[2], argv[3], (argc > 4) ? argv[4] : nullptr, &param);
    // The record holds the private exponent.
    secure_wipe(&param, sizeof param);
    std::fflush(stdout);
    return i4_ret;
}
