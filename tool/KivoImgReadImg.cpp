// The driver's image steps: size, read and padding, and the checks that the
// image read is the one measured and that no output is an input.

#include "tool/KivoImgReadImg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "prot/KivoImgProtCfgFileProc.h"

namespace {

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

// Identity of the image before its size is measured. A name that cannot be
// looked up fails the size query that follows.
void vNoteImgIdentity(const char *in_file, ImgIdentity *id)
{
    struct stat st;
    id->b_known = (stat(in_file, &st) == 0);
    id->dev = id->b_known ? st.st_dev : 0;
    id->ino = id->b_known ? st.st_ino : 0;
}

}  // namespace

std::uint32_t ui4MeasureImg(const char *in_file, ImgIdentity *id)
{
    vNoteImgIdentity(in_file, id);
    id->size = ui4GetFileSz(in_file);
    return id->size;
}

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
    std::uint8_t *buf = pucAllocImgBuf(ui4_padded);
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
