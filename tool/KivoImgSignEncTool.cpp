// KivoImgSignEnTool: protects a kivo image as its configuration file says.
//   KivoImgSignEnTool cfg in out sig

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "crypto/secure_wipe.h"
#include "prot/KivoImgProt.h"
#include "prot/KivoImgProtCfgFileProc.h"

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

// The input image as it was when its size was measured: the image is opened
// three times (size, intake, read), and a file replaced or grown in between
// must not be signed as whatever the last read saw.
struct ImgIdentity {
    bool b_known;       // the name could be looked up before the size was measured
    dev_t dev;
    ino_t ino;
    std::uint32_t size; // the size measured by ui4GetFileSz
};

bool bSameFile(const struct stat *st, dev_t dev, ino_t ino)
{
    return st->st_dev == dev && st->st_ino == ino;
}

// After the read: is the open image (fd) still the file that was measured?
// 0, or -9 after a message.
std::int32_t iCheckImgUnchanged(int fd, const char *in_file, const ImgIdentity *id)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !id->b_known || !bSameFile(&st, id->dev, id->ino) ||
        static_cast<std::uint64_t>(st.st_size) != id->size) {
        std::printf("Error: kivo image binary file (%s) changed while it was read\n", in_file);
        return -9;
    }
    return 0;
}

// Read the image and pad it with zero bytes to the alignment. On success
// *img_buf holds the padded image of *padded_sz bytes; returns 0 or the run's
// exit code after its messages.
std::int32_t iReadPaddedImg(const char *in_file, std::uint32_t img_sz, std::uint32_t align_sz,
                            const ImgIdentity *id, std::uint8_t **img_buf, std::uint32_t *padded_sz)
{
    std::FILE *fp = std::fopen(in_file, "rb");
    if (fp == nullptr) {
        std::printf("Error: fail to open kivo image binary file (%s)\n", in_file);
        return -7;
    }
    // The image intake has made sure this neither divides by zero nor wraps.
    const std::uint32_t ui4_padded = align_sz * ((img_sz + align_sz - 1U) / align_sz);
    // An empty image still gets a buffer, so that it can be told from a failure.
    std::uint8_t *buf = static_cast<std::uint8_t *>(std::malloc(ui4_padded != 0U ? ui4_padded : 1U));
    if (buf == nullptr) {
        std::puts("Error: fail to allocate memory for kivo image binary file");
        vCloseImg(fp, in_file);
        return -8;
    }
    if (std::fread(buf, 1U, img_sz, fp) != img_sz || iCheckImgUnchanged(fileno(fp), in_file, id) != 0) {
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

// Identity of the image before its size is measured. A name that cannot be
// looked up fails the size query that follows.
void vNoteImgIdentity(const char *in_file, ImgIdentity *id)
{
    struct stat st;
    id->b_known = (stat(in_file, &st) == 0);
    id->dev = id->b_known ? st.st_dev : 0;
    id->ino = id->b_known ? st.st_ino : 0;
}

// Is the file named out_file (if it exists) one of the run's inputs? Writing
// it would destroy the input, whatever name or link it is reached by.
bool bOutputIsInput(const char *what, const char *out_file, const char *cfg_file, const char *in_file,
                    const ImgIdentity *id)
{
    struct stat st_out;
    if (out_file == nullptr || stat(out_file, &st_out) != 0) {
        return false;
    }
    // The image as it was read, and whatever its name reaches now.
    struct stat st_in;
    if (bSameFile(&st_out, id->dev, id->ino) ||
        (stat(in_file, &st_in) == 0 && bSameFile(&st_out, st_in.st_dev, st_in.st_ino))) {
        std::printf("Error: %s (%s) is the same file as kivo image binary file (%s)\n", what, out_file, in_file);
        return true;
    }
    struct stat st_cfg;
    if (stat(cfg_file, &st_cfg) == 0 && bSameFile(&st_out, st_cfg.st_dev, st_cfg.st_ino)) {
        std::printf("Error: %s (%s) is the same file as kivo img prot cfg file (%s)\n", what, out_file, cfg_file);
        return true;
    }
    return false;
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

    std::printf("Start to process kivo img prot cfg file (%s) !!!\n", cfg_file);
    if (iProcKIVOImgProtCfgFileV10(cfg_file, param, auth_param_n) != 0) {
        std::printf("Error: fail to process kivo img prot cfg file (%s) !!!\n", cfg_file);
        i4_ret = -3;
    } else {
        std::printf("Succeed to process kivo img prot cfg file (%s) !!!\n", cfg_file);
        std::printf("Start to protect kivo image binary file (%s)!!!\n", in_file);
        vNoteImgIdentity(in_file, &img_id);
        img_id.size = ui4GetFileSz(in_file);
        if (img_id.size == 0U) {
            std::printf("Error: file of kivo image binary file (%s) is 0\n", in_file);
            i4_ret = -4;
        } else if (get_img_info(in_file, &ui4_img_sz, &ui4_align_sz) != 0) {
            std::puts("Error: get_img_info...");
            i4_ret = -5;
        } else {
            i4_ret = iReadPaddedImg(in_file, ui4_img_sz, ui4_align_sz, &img_id, &img_buf, &ui4_padded_sz);
        }
    }
    // Output and signature may name the same file; neither may be an input.
    if (i4_ret == 0 && (bOutputIsInput("output file", out_file, cfg_file, in_file, &img_id) ||
                        bOutputIsInput("sig output file", sig_file, cfg_file, in_file, &img_id) ||
                        iProtKIVOImgV10(param, img_buf, ui4_padded_sz, out_file, sig_file, auth_param_n) != 0)) {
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
