// KivoImgSignEnTool: protects a kivo image as its configuration file says.
//   KivoImgSignEnTool cfg in out sig

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "crypto/secure_wipe.h"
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

void vCloseImg(std::FILE *fp, const char *in_file)
{
    if (std::fclose(fp) != 0) {
        std::printf("Error: fail to close kivo image binary file (%s)\n", in_file);
    }
}

// The image buffer; a large one in whole 2 MiB pages where the system offers
// them on request, so that reading the image does not stop at a page fault
// every 4 KiB. Released with std::free like any other.
std::uint8_t *pucAllocImgBuf(std::uint32_t ui4_sz)
{
    constexpr std::size_t HUGE_PAGE = 2U * 1024U * 1024U;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (ui4_sz >= HUGE_PAGE) {
        void *p = nullptr;
        if (posix_memalign(&p, HUGE_PAGE, ui4_sz) != 0) {
            return nullptr;
        }
        (void)madvise(p, ui4_sz & ~(HUGE_PAGE - 1U), MADV_HUGEPAGE);  // only advice: failure is harmless
        return static_cast<std::uint8_t *>(p);
    }
#endif
    return static_cast<std::uint8_t *>(std::malloc(ui4_sz != 0U ? ui4_sz : 1U));
}

// Read the image and pad it with zero bytes to the alignment. On success
// *img_buf holds the padded image of *padded_sz bytes; returns 0 or the run's
// exit code after its messages.
std::int32_t iReadPaddedImg(const char *in_file, std::uint32_t img_sz, std::uint32_t align_sz,
                            std::uint8_t **img_buf, std::uint32_t *padded_sz)
{
    std::FILE *fp = std::fopen(in_file, "rb");
    if (fp == nullptr) {
        std::printf("Error: fail to open kivo image binary file (%s)\n", in_file);
        return -7;
    }
    // The image intake has made sure this neither divides by zero nor wraps.
    const std::uint32_t ui4_padded = align_sz * ((img_sz + align_sz - 1U) / align_sz);
    // An empty image still gets a buffer, so that it can be told from a failure.
    std::uint8_t *buf = pucAllocImgBuf(ui4_padded);
    if (buf == nullptr) {
        std::puts("Error: fail to allocate memory for kivo image binary file");
        vCloseImg(fp, in_file);
        return -8;
    }
    if (std::fread(buf, 1U, img_sz, fp) != img_sz) {
        std::printf("Error: fail to read data (%d) from kivo image binary file (%s)\n", static_cast<int>(img_sz),
                    in_file);
        std::free(buf);
        vCloseImg(fp, in_file);
        return -9;
    }
    if (std::fclose(fp) != 0) {
        std::printf("Error: fail to close kivo image binary file (%s)\n", in_file);
        std::free(buf);
        return -10;
    }
    std::memset(buf + img_sz, 0, ui4_padded - img_sz);
    *img_buf = buf;
    *padded_sz = ui4_padded;
    return 0;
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

    std::printf("Start to process kivo img prot cfg file (%s) !!!\n", cfg_file);
    if (iProcKIVOImgProtCfgFileV10(cfg_file, param, auth_param_n) != 0) {
        std::printf("Error: fail to process kivo img prot cfg file (%s) !!!\n", cfg_file);
        i4_ret = -3;
    } else {
        std::printf("Succeed to process kivo img prot cfg file (%s) !!!\n", cfg_file);
        std::printf("Start to protect kivo image binary file (%s)!!!\n", in_file);
        if (ui4GetFileSz(in_file) == 0U) {
            std::printf("Error: file of kivo image binary file (%s) is 0\n", in_file);
            i4_ret = -4;
        } else if (get_img_info(in_file, &ui4_img_sz, &ui4_align_sz) != 0) {
            std::puts("Error: get_img_info...");
            i4_ret = -5;
        } else {
            i4_ret = iReadPaddedImg(in_file, ui4_img_sz, ui4_align_sz, &img_buf, &ui4_padded_sz);
        }
    }
    if (i4_ret == 0 &&
        iProtKIVOImgV10(param, img_buf, ui4_padded_sz, out_file, sig_file, auth_param_n) != 0) {
        std::printf("Error: fail to protect kivo image binary file (%s)\n", in_file);
        i4_ret = -11;
    }
    std::free(img_buf);
    std::free(auth_param_n);
    if (i4_ret == 0) {
        std::printf("sign image ok! (%s -> %s(%s))!!!\n", in_file, out_file, sig_file);
    }
    return i4_ret;
}

}  // namespace

std::int32_t iLoadPaddedImgV10(const char *in_file, std::uint32_t *img_sz, std::uint32_t *align_sz,
                               std::uint8_t **img_buf, std::uint32_t *padded_sz)
{
    if (ui4GetFileSz(in_file) == 0U) {
        return -4;
    }
    if (get_img_info(in_file, img_sz, align_sz) != 0) {
        return -5;
    }
    return iReadPaddedImg(in_file, *img_sz, *align_sz, img_buf, padded_sz);
}

// The companion program links the intake without this entry point.
#ifndef KIVO_TOOL_NO_MAIN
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

    ImgProtParam param;
    const std::int32_t i4_ret = iRunTool(argv[1], argv[2], argv[3], (argc > 4) ? argv[4] : nullptr, &param);
    // The record holds the private exponent.
    secure_wipe(&param, sizeof param);
    std::fflush(stdout);
    return i4_ret;
}
#endif
