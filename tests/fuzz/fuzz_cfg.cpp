// Configuration reader and hexadecimal converter on arbitrary text.

#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "prot/KivoImgProtCfgFileProc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kf::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string &path = kf::scratch_path("cfg");
    if (kf::write_scratch(path, data, size)) {
        ImgProtParam param;
        vInitImgProtParam(&param);
        std::vector<std::uint8_t> n(KIVO_RSA_BYTES, 0);
        (void)iProcKIVOImgProtCfgFileV10(path.c_str(), &param, n.data());
        std::remove(path.c_str());
    }
    // The converter reads at most 2 + 2 * len characters of a terminated string.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    std::uint8_t buf[KIVO_RSA_BYTES];
    (void)iConvHexStrToValBuf(text.data(), buf, 32U);
    (void)iConvHexStrToValBuf(text.data(), buf, KIVO_RSA_BYTES);
    return 0;
}
