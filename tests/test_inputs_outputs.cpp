// The built tool given inputs that are not plain files, and output names that
// reach its own inputs: refused before anything is read from a FIFO or written
// over an input.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "test_util.h"

namespace {

using kt::Bytes;

const std::string PLAIN_CFG = "IMG_VER = 0x0102\nPROT_OPTION = 0x00\n";
const std::string HEAD_END = "Start to protect kivo image binary file (in.img)!!!\n";
const std::string PROTECT_FAIL = "Error: fail to protect kivo image binary file (in.img)\n";

Bytes image()
{
    Bytes b(5000);
    for (std::size_t i = 0; i < b.size(); i++) {
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return b;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A FIFO with no writer would block the size query's open for ever; a
// directory has no size. Both are refused before they are opened.
TEST(NonRegularImage, IsRefusedBeforeItIsOpened)
{
    kt::TempDir dir;
    kt::write_text(dir.path("kivo.cfg"), PLAIN_CFG);
    ASSERT_EQ(mkfifo(dir.path("fifo.img").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.path("dir.img").c_str(), 0700), 0);
    for (const std::string name : {"fifo.img", "dir.img"}) {
        SCOPED_TRACE(name);
        const kt::ToolRun r = kt::run_tool({"kivo.cfg", name, "out.img", "out.sig"}, dir.dir);
        EXPECT_EQ(r.status, 252);
        EXPECT_TRUE(ends_with(r.out, "Start to protect kivo image binary file (" + name + ")!!!\n" +
                                         "Error: file (" + name + ") for getting file size is not a regular file\n" +
                                         "Error: file of kivo image binary file (" + name + ") is 0\n"))
            << r.out;
        EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
    }
}

struct SameFileCase {
    const char *name;
    std::string out, sig;  // names given on the command line
    std::string msg;       // the refusal
};

void PrintTo(const SameFileCase &c, std::ostream *os) { *os << c.name; }

class OutputIsInput : public testing::TestWithParam<SameFileCase> {};

// Neither output may be an input, by whatever name or link it is reached;
// no file is changed.
TEST_P(OutputIsInput, IsRefusedAndNothingChanges)
{
    const SameFileCase &c = GetParam();
    kt::TempDir dir;
    kt::write_text(dir.path("kivo.cfg"), PLAIN_CFG);
    kt::write_file(dir.path("in.img"), image());
    ASSERT_EQ(link(dir.path("in.img").c_str(), dir.path("hard.img").c_str()), 0);
    ASSERT_EQ(symlink("kivo.cfg", dir.path("soft.cfg").c_str()), 0);
    const kt::ToolRun r = kt::run_tool({"kivo.cfg", "in.img", c.out, c.sig}, dir.dir);
    EXPECT_EQ(r.status, 245);
    EXPECT_TRUE(ends_with(r.out, "Raw format without mkimage hdr...\n" + c.msg + PROTECT_FAIL)) << r.out;
    EXPECT_EQ(kt::read_file(dir.path("in.img")), image());
    EXPECT_EQ(kt::read_file(dir.path("kivo.cfg")), Bytes(PLAIN_CFG.begin(), PLAIN_CFG.end()));
    EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
    EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
}

const std::string AS_IMAGE = ") is the same file as kivo image binary file (in.img)\n";
const std::string AS_CFG = ") is the same file as kivo img prot cfg file (kivo.cfg)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputIsInput,
    testing::Values(SameFileCase{"OutputIsImage", "in.img", "out.sig", "Error: output file (in.img" + AS_IMAGE},
                    SameFileCase{"OutputIsImageOtherSpelling", "./in.img", "out.sig",
                                 "Error: output file (./in.img" + AS_IMAGE},
                    SameFileCase{"OutputIsHardLinkOfImage", "hard.img", "out.sig",
                                 "Error: output file (hard.img" + AS_IMAGE},
                    SameFileCase{"OutputIsConfiguration", "kivo.cfg", "out.sig",
                                 "Error: output file (kivo.cfg" + AS_CFG},
                    SameFileCase{"OutputIsSymlinkToConfiguration", "soft.cfg", "out.sig",
                                 "Error: output file (soft.cfg" + AS_CFG},
                    SameFileCase{"SignatureIsImage", "out.img", "in.img",
                                 "Error: sig output file (in.img" + AS_IMAGE},
                    SameFileCase{"SignatureIsConfiguration", "out.img", "soft.cfg",
                                 "Error: sig output file (soft.cfg" + AS_CFG}),
    [](const testing::TestParamInfo<SameFileCase> &info) { return std::string(info.param.name); });

// Output and signature naming the same file is not an input and stays allowed.
TEST(OutputIsInput, OutputAndSignatureMayBeTheSameFile)
{
    kt::TempDir dir;
    kt::write_text(dir.path("kivo.cfg"), PLAIN_CFG);
    kt::write_file(dir.path("in.img"), image());
    kt::write_file(dir.path("out.img"), Bytes(10, 1));
    const kt::ToolRun r = kt::run_tool({"kivo.cfg", "in.img", "out.img", "out.img"}, dir.dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(kt::read_file(dir.path("out.img")).size(), 576U + 8192U);
}

}  // namespace
