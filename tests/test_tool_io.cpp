// Images large enough for the image buffer to be taken in huge pages: the
// tool still reads every byte, pads with zeros and signs what openssl
// verifies.

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

using kt::Bytes;

Bytes image_of(std::size_t len)
{
    Bytes b(len);
    std::uint32_t x = 0x2468ace1U;
    for (auto &v : b) {
        x = x * 1664525U + 1013904223U;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    b[0] = 0U;  // a plain raw image: no magic at the start
    return b;
}

struct Case {
    const char *name;
    std::size_t len;     // image bytes
    std::size_t padded;  // rounded up to 4096
};

}  // namespace

TEST(ToolIo, LargeImagesAreReadWholeAndPadded)
{
    kt::TempDir dir;
    const kt::RsaKey &key = kt::shared_key();
    kt::write_text(dir.path("kivo.cfg"), "IMG_VER = 0x0102\nPROT_OPTION = 0x02\nAUTH_PARAM_N = 0x" +
                                             kt::to_hex(key.n) + "\nAUTH_PARAM_D = 0x" + kt::to_hex(key.d) + "\n");
    const Case cases[] = {
        {"2 MiB exactly", 2U << 20U, 2U << 20U},
        {"3 MiB and 5 bytes", (3U << 20U) + 5U, (3U << 20U) + 4096U},
        {"9 MiB less one byte", (9U << 20U) - 1U, 9U << 20U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes padded = image_of(c.len);
        kt::write_file(dir.path("in.img"), padded);
        const kt::ToolRun r = kt::run_tool({"kivo.cfg", "in.img", "out.img", "out.sig"}, dir.dir);
        ASSERT_EQ(r.status, 0) << r.out;

        padded.resize(c.padded, 0U);
        const Bytes sig = kt::read_file(dir.path("out.sig"));
        ASSERT_EQ(sig.size(), 256U);
        Bytes expect = padded;
        expect.insert(expect.end(), sig.begin(), sig.end());
        EXPECT_TRUE(kt::read_file(dir.path("out.img")) == expect) << "output is not the padded image and signature";

        kt::write_file(dir.path("padded.img"), padded);
        EXPECT_EQ(kt::run_shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                                "-sigopt rsa_mgf1_md:sha256 -verify " +
                                kt::shell_quote(key.pub_path) + " -signature " + kt::shell_quote(dir.path("out.sig")) +
                                " " + kt::shell_quote(dir.path("padded.img")) + " >/dev/null 2>&1"),
                  0);
    }
}
