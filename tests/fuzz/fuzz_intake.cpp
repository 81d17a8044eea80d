// Image intake (kind, size, alignment) on arbitrary file contents. Where it
// succeeds, the size and alignment must be usable: alignment not 0 and the
// size rounded up to it still within 32 bits.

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
    if (get_img_info(path.c_str(), &img_sz, &align_sz) == 0) {
        if (size < 608 || align_sz == 0 || img_sz > 0xFFFFFFFFU - (align_sz - 1U)) {
            std::abort();
        }
    }
    if (ui4GetFileSz(path.c_str()) != size) {
        std::abort();
    }
    std::remove(path.c_str());
    return 0;
}
