// Image intake (kind, size, alignment) on arbitrary file contents. Where it
// succeeds, the size and alignment must be usable: alignment not 0 and the
// size rounded up to it still within 32 bits. The print-free probe must
// agree with it: the same result, size and alignment, a kind on success.

#include <cstdlib>

#include "fuzz_util.h"
#include "prot/KivoImgProtCfgFileProc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kf::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string &path = kf::scratch_path("img");
    if (!kf::write_scratch(path, data, size)) {
        return 0;
    }
    std::uint32_t img_sz = 0;
    std::uint32_t align_sz = 0;
    const std::int32_t rc = get_img_info(path.c_str(), &img_sz, &align_sz);
    if (rc == 0) {
        if (size < 608 || align_sz == 0 || img_sz > 0xFFFFFFFFU - (align_sz - 1U)) {
            std::abort();
        }
    }
    ImgProbe rec;
    if (iProbeImg(path.c_str(), &rec) != rc || rec.code != rc || (rc == 0) != (rec.fail_step == IMG_STEP_NONE) ||
        (rc == 0 && (rec.kind == IMG_KIND_NONE || rec.img_sz != img_sz || rec.align_sz != align_sz)) ||
        rec.field_count > IMG_HDR_FIELDS_MAX) {
        std::abort();
    }
    if (ui4GetFileSz(path.c_str()) != size) {
        std::abort();
    }
    std::remove(path.c_str());
    return 0;
}
