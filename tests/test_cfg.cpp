// Configuration reader, hexadecimal converter, image intake and the shared
// file-size and dump helpers.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "prot/KivoImgProtCfgFileProc.h"
#include "test_util.h"

namespace {

using kt::Bytes;

// Expected for a null string and for a null destination alike; the converter's result is -1 in
// both cases.
const std::string HEX_MSG_NULL = "Error: incorrect input parameter for converting hex string to value buffer\n";

std::string wrong_char(char c)
{
    // The character is appended as it is, so wrong_char('\0') yields a string with a real zero
    // byte between the brackets. That is what the reader prints when a value ends too early.
    return std::string("Error: wrong characters (") + c + ") in hex string\n";
}

std::string prefix_msg(char c)
{
    return std::string("Error: hex string should start by 0x or 0X (") + c + ")\n";
}

// Makes repeatable digits. Stepping by 7 visits all 16 digits before it repeats, and the seed
// shifts the start: seed 3 begins 3, a, 1. Values with different seeds therefore differ, and a
// mix-up between two keys shows.
std::string hex_digits(std::size_t count, std::uint32_t seed)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < count; i++) {
        s += digits[(i * 7 + seed) % 16];
    }
    return s;
}

// What one reading leaves behind: result, printed text, record and modulus. The modulus is apart
// from the record because the reader takes a separate buffer for it.
struct CfgRun {
    std::int32_t rc;
    std::string out;
    ImgProtParam param;
    Bytes n;
};

CfgRun read_cfg(const std::string &text)
{
    kt::TempDir dir;
    const std::string path = dir.path("kivo.cfg");
    kt::write_text(path, text);
    CfgRun r;
    // The record is set up and the modulus zeroed first, so that a test can tell an untouched
    // field from one the reader wrote.
    vInitImgProtParam(&r.param);
    r.n.assign(256, 0);
    kt::capture_stdout();
    r.rc = iProcKIVOImgProtCfgFileV10(path.c_str(), &r.param, r.n.data());
    // Pushes out what stdio still buffers, so that the captured text is complete.
    std::fflush(stdout);
    r.out = kt::captured_stdout();
    return r;
}

Bytes img_ver(const ImgProtParam &p)
{
    return Bytes(p.hdr.img_ver, p.hdr.img_ver + 2);
}

// One configuration text with its expected result, exact output and flags; check looks at the
// stored values and may be null.
struct CfgCase {
    const char *name;
    std::string text;
    std::int32_t rc;
    std::string out;
    // One bit for each key accepted. The cases use 0x01 for IMG_VER and 0x20 for PROT_OPTION, so
    // the bits do not follow the key numbers used by the notes, where PROT_OPTION is 1.
    std::uint32_t flags;
    std::function<void(const CfgRun &)> check;
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const CfgCase &c, std::ostream *os) { *os << c.name; }

class CfgReader : public testing::TestWithParam<CfgCase> {};

TEST_P(CfgReader, ReadsAsWritten)
{
    const CfgCase &c = GetParam();
    const CfgRun r = read_cfg(c.text);
    EXPECT_EQ(r.rc, c.rc);
    // The whole output is compared, so an extra or missing message fails the case even if the
    // values are right.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.param.cfg_flags, c.flags);
    if (c.check) {
        c.check(r);
    }
}

// 512 digits make the 256 bytes of the modulus and the exponent, 64 digits the 32 bytes of the two
// other parameters.
const std::string N_HEX = hex_digits(512, 3);
const std::string D_HEX = hex_digits(512, 5);
const std::string ENC_HEX = hex_digits(64, 1);
const std::string DEC_HEX = hex_digits(64, 9);

// The cases pin down how a line is split: key, equals sign and value are separated by blanks, so
// "IMG_VER=0x0102" has no value and ends in the null-argument message. Keys match by their
// beginning and by case. Failures give -4 for version and option, -5 and -6 for the encryption and
// decryption parameters, -7 for the modulus and -8 for the exponent. "Skip " for an unknown key
// has no line end, so two of them share a line. In the long-line cases "#" and 4094 letters make
// 4095 characters, exactly what the reader holds at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, CfgReader,
    testing::Values(
        CfgCase{"ImgVer", "IMG_VER = 0x0102\n", 0, "", 0x01,
                [](const CfgRun &r) { EXPECT_EQ(img_ver(r.param), (Bytes{0x01, 0x02})); }},
        CfgCase{"ImgVerMixedCase", "IMG_VER = 0X0a0B\n", 0, "", 0x01,
                [](const CfgRun &r) { EXPECT_EQ(img_ver(r.param), (Bytes{0x0A, 0x0B})); }},
        CfgCase{"ImgVerSixDigits", "IMG_VER = 0x010203\n", 0, "", 0x01,
                [](const CfgRun &r) { EXPECT_EQ(img_ver(r.param), (Bytes{0x01, 0x02})); }},
        CfgCase{"KeyPrefixMatch", "IMG_VERSION = 0x0102\n", 0, "", 0x01,
                [](const CfgRun &r) { EXPECT_EQ(img_ver(r.param), (Bytes{0x01, 0x02})); }},
        CfgCase{"KeyCaseSensitive", "img_ver = 0x0102\n", 0, "Skip ", 0,
                [](const CfgRun &r) { EXPECT_EQ(img_ver(r.param), (Bytes{0, 0})); }},
        CfgCase{"NoBlanksNoValue", "IMG_VER=0x0102\n", -4,
                HEX_MSG_NULL + "Error: parsing image version: \n", 0, nullptr},
        CfgCase{"ShortImgVerShowsEndOfToken", "IMG_VER = 0x12\n", -4,
                wrong_char('\0') + "Error: parsing image version: 0x12\n", 0,
                [](const CfgRun &r) { EXPECT_EQ(img_ver(r.param), (Bytes{0x12, 0x00})); }},
        CfgCase{"ProtOptionOneDigit", "PROT_OPTION = 0x2\n", -4,
                wrong_char('\0') + "Error: parsing image version: 0x2\n", 0,
                [](const CfgRun &r) { EXPECT_EQ(r.param.prot_option, 0); }},
        CfgCase{"ProtOption", "PROT_OPTION = 0x02\n", 0, "", 0x20,
                [](const CfgRun &r) { EXPECT_EQ(r.param.prot_option, 2); }},
        CfgCase{"ProtOptionFF", "PROT_OPTION = 0xff\n", 0, "", 0x20,
                [](const CfgRun &r) { EXPECT_EQ(r.param.prot_option, 255); }},
        CfgCase{"ProtOptionResetBeforeFailure", "PROT_OPTION = 0x02\nPROT_OPTION = 0xzz\n", -4,
                wrong_char('z') + "Error: parsing image version: 0xzz\n", 0x20,
                [](const CfgRun &r) { EXPECT_EQ(r.param.prot_option, 0); }},
        CfgCase{"NoPrefix", "IMG_VER = 1234\n", -4, prefix_msg('1') + "Error: parsing image version: 1234\n", 0,
                nullptr},
        CfgCase{"BadPrefixLetter", "IMG_VER = 0y12\n", -4, prefix_msg('y') + "Error: parsing image version: 0y12\n",
                0, nullptr},
        CfgCase{"TabsMakeOneToken", "IMG_VER\t=\t0x0102\n", -4,
                HEX_MSG_NULL + "Error: parsing image version: \n", 0, nullptr},
        CfgCase{"BlankLine", "   \n", 0, "Skip Comment/Empty line (\n)\n", 0, nullptr},
        CfgCase{"IndentedComment", "  # note\n", 0, "Skip Comment/Empty line (#)\n", 0, nullptr},
        // A commented-out key with its value is skipped without showing the value.
        CfgCase{"IndentedCommentedExponent", "  #AUTH_PARAM_D=0x" + D_HEX + "\n", 0,
                "Skip Comment/Empty line (#AUTH_PARAM_D)\n", 0, nullptr},
        CfgCase{"IndentedCommentedEncParam", "  #ENC_PARAM=0x" + ENC_HEX + "\n", 0,
                "Skip Comment/Empty line (#ENC_PARAM)\n", 0, nullptr},
        CfgCase{"IndentedCommentedValueAlone", " #0x" + D_HEX + "\n", 0,
                "Skip Comment/Empty line (#0x" + D_HEX.substr(0, 4) + std::string(508, '*') + "\n)\n", 0, nullptr},
        CfgCase{"CommentAndEmptyLines", "# note\n\n#IMG_VER = 0x0102\n", 0, "", 0, nullptr},
        CfgCase{"UnknownKeysShareOneLine", "FOO = 1\nBAR = 2\nIMG_VER = 0x12\n", -4,
                "Skip Skip " + wrong_char('\0') + "Error: parsing image version: 0x12\n", 0, nullptr},
        CfgCase{"CrLfLineEnds", "IMG_VER = 0x0102\r\n\r\nPROT_OPTION = 0x00\r\n", 0, "Skip ", 0x21,
                [](const CfgRun &r) { EXPECT_EQ(img_ver(r.param), (Bytes{0x01, 0x02})); }},
        CfgCase{"FailureStopsReading", "IMG_VER = 0x12zz\nAUTH_PARAM_N = 0x" + N_HEX + "\n", -4,
                wrong_char('z') + "Error: parsing image version: 0x12zz\n", 0,
                [](const CfgRun &r) { EXPECT_EQ(r.n, Bytes(256, 0)); }},
        CfgCase{"EmptyFile", "", 0, "", 0, nullptr},
        CfgCase{"KeyGivenTwice", "IMG_VER = 0x0102\nIMG_VER = 0x0304\n", 0, "", 0x01,
                [](const CfgRun &r) { EXPECT_EQ(img_ver(r.param), (Bytes{0x03, 0x04})); }},
        CfgCase{"AllKeys",
                "# all keys\nIMG_VER = 0x0102\nPROT_OPTION = 0x01\nENC_PARAM = 0x" + ENC_HEX +
                    "\nDEC_PARAM = 0x" + DEC_HEX + "\nAUTH_PARAM_N = 0x" + N_HEX + "\nAUTH_PARAM_D = 0x" + D_HEX +
                    "\n",
                0, "", 0x3F,
                [](const CfgRun &r) {
                    // The four long values come from different seeds, so a value stored under the
                    // wrong key fails here. The flags 0x3F have all six bits set.
                    EXPECT_EQ(r.param.prot_option, 1);
                    EXPECT_EQ(kt::to_hex(Bytes(r.param.enc_param, r.param.enc_param + 32)), ENC_HEX);
                    EXPECT_EQ(kt::to_hex(Bytes(r.param.hdr.dec_param, r.param.hdr.dec_param + 32)), DEC_HEX);
                    EXPECT_EQ(kt::to_hex(r.n), N_HEX);
                    EXPECT_EQ(kt::to_hex(Bytes(r.param.auth_param_d, r.param.auth_param_d + 256)), D_HEX);
                }},
        CfgCase{"ValueWithTrailingText", "PROT_OPTION = 0x02 # option two\n", 0, "", 0x20,
                [](const CfgRun &r) { EXPECT_EQ(r.param.prot_option, 2); }},
        // The last line has blanks only and no line end: no first token at all.
        CfgCase{"TrailingBlanksWithoutLineEnd", "PROT_OPTION = 0x02\n" + std::string(5000, ' '), 0, "", 0x20,
                nullptr},
        // A line of 5000 characters is one line, though the reader holds only its first 4095.
        CfgCase{"OverlongLineIsOneLine", std::string(5000, 'A') + "\n", 0, "Skip ", 0, nullptr},
        // Cut just before its line end, a line ends there: the next line is read.
        CfgCase{"CutBeforeLineEnd", "PROT_OPTION = 0x02\n#" + std::string(4094, 'c') + "\nPROT_OPTION = 0x00\n", 0,
                "", 0x20, [](const CfgRun &r) { EXPECT_EQ(r.param.prot_option, 0); }},
        // What follows the first 4095 characters of a comment is still comment, and
        // a line of blanks stays one however long it is.
        CfgCase{"OverlongCommentTail",
                "PROT_OPTION = 0x02\n#" + std::string(4094, 'c') + " PROT_OPTION = 0x00\n" +
                    std::string(4095 * 2 - 1, ' ') + "PROT_OPTION = 0x00 \n",
                0, "", 0x20,
                [](const CfgRun &r) { EXPECT_EQ(r.param.prot_option, 2); }},
        // After a key's value, the rest of a long line is ignored like any text after the value.
        CfgCase{"OverlongKeyLineTail",
                "PROT_OPTION = 0x02" + std::string(5000, ' ') + "PROT_OPTION = 0x00\nIMG_VER = 0x0102\n", 0, "",
                0x21,
                [](const CfgRun &r) {
                    // The option stays 2 because the second PROT_OPTION stands in the tail of the
                    // first line. The version shows that reading resumes at the next true line,
                    // not in the middle of the long one.
                    EXPECT_EQ(r.param.prot_option, 2);
                    EXPECT_EQ(img_ver(r.param), (Bytes{0x01, 0x02}));
                }},
        // A line of exactly 4094 characters and its line end still fits: the next line is read.
        CfgCase{"LongestWholeLine", "#" + std::string(4093, 'c') + "\nPROT_OPTION = 0x02\n", 0, "", 0x20,
                [](const CfgRun &r) { EXPECT_EQ(r.param.prot_option, 2); }},
        CfgCase{"LineStartingWithZeroByte", std::string("\0IMG_VER = 0x0102\n", 18), 0, "", 0, nullptr},
        CfgCase{"BadDecParamShown", "DEC_PARAM = 0x12g4\n", -6, wrong_char('g') + "Error: parsing dec param: 0x12g4\n",
                0, nullptr},
        CfgCase{"BadAuthParamNShown", "AUTH_PARAM_N = 0x12\n", -7,
                wrong_char('\0') + "Error: parsing auth param n: 0x12\n", 0,
                [](const CfgRun &r) { EXPECT_EQ(r.n[0], 0x12); }},
        // Secret values are never echoed, not even one of their digits.
        CfgCase{"BadEncParamHidden", "ENC_PARAM = " + ENC_HEX + "\n", -5,
                prefix_msg('*') + "Error: parsing enc param:\n", 0, nullptr},
        CfgCase{"BadAuthParamDHidden", "AUTH_PARAM_D = 0" + D_HEX + "\n", -8,
                prefix_msg('*') + "Error: parsing auth param d:\n", 0, nullptr},
        CfgCase{"ShortAuthParamD", "AUTH_PARAM_D = 0x" + D_HEX.substr(0, 510) + "\n", -8,
                wrong_char('\0') + "Error: parsing auth param d:\n", 0, nullptr}),
    [](const testing::TestParamInfo<CfgCase> &info) { return std::string(info.param.name); });

// The notes for kivoimg's warnings: a key given again with another value, a
// key token longer than the key's name, a byte order mark in front of the
// first key; line numbers count whole lines, however long.
TEST(CfgReaderNotes, NoteWhatPassesWithoutAWord)
{
    struct {
        const char *name;
        std::string text;
        // A key number as pcCfgKeyName takes it: 0 is IMG_VER, 1 PROT_OPTION, 4 AUTH_PARAM_N and 5
        // AUTH_PARAM_D.
        std::uint32_t key;       // the key a line number is expected for
        std::uint32_t changed;   // its changed_line
        std::uint32_t longer;    // its longer_line
        bool bom;
        // The key hidden behind the byte order mark, or -1 when there is no mark or no key follows
        // it on its line.
        std::int32_t bom_key;
    } cases[] = {
        {"same value twice", "IMG_VER = 0x0102\nIMG_VER = 0x0102\n", 0, 0, 0, false, -1},
        {"another value", "IMG_VER = 0x0102\n# x\nIMG_VER = 0x0304\nIMG_VER = 0x0506\n", 0, 3, 0, false, -1},
        {"another exponent", "AUTH_PARAM_D = 0x" + D_HEX + "\nAUTH_PARAM_D = 0x" + N_HEX + "\n", 5, 2, 0, false, -1},
        {"longer name", "PROT_OPTION = 0x02\nAUTH_PARAM_N_OLD = 0x" + N_HEX + "\n", 4, 0, 2, false, -1},
        {"after a long line", "#" + std::string(5000, 'c') + "\nPROT_OPTION = 0x02\nPROT_OPTION = 0x00\n", 1, 3, 0,
         false, -1},
        {"byte order mark", "\xEF\xBB\xBFIMG_VER = 0x0102\nPROT_OPTION = 0x02\n", 0, 0, 0, true, 0},
        {"byte order mark alone", "\xEF\xBB\xBF\nPROT_OPTION = 0x02\n", 0, 0, 0, true, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        kt::write_text(dir.path("kivo.cfg"), c.text);
        ImgProtParam param;
        vInitImgProtParam(&param);
        Bytes n(256, 0);
        CfgReadNotes notes;
        // Filled with a pattern rather than zeros, so that a note the reader forgets to set cannot
        // pass for "nothing noted".
        std::memset(&notes, 0x5A, sizeof notes);
        kt::capture_stdout();
        EXPECT_EQ(iProcKIVOImgProtCfgFileNotesV10(dir.path("kivo.cfg").c_str(), &param, n.data(), &notes), 0);
        std::fflush(stdout);
        // Ends the capture; the text is dropped, as the messages are covered by the cases above.
        kt::captured_stdout();
        for (std::uint32_t k = 0; k < CFG_KEY_COUNT; k++) {
            // All keys are looked at, not just the expected one: a note under a wrong key fails as
            // well.
            EXPECT_EQ(notes.changed_line[k], k == c.key ? c.changed : 0U) << pcCfgKeyName(k);
            EXPECT_EQ(notes.longer_line[k], k == c.key ? c.longer : 0U) << pcCfgKeyName(k);
        }
        EXPECT_EQ(notes.b_bom, c.bom);
        EXPECT_EQ(notes.bom_key, c.bom_key);
    }
    EXPECT_STREQ(pcCfgKeyName(0), "IMG_VER");
    EXPECT_STREQ(pcCfgKeyName(5), "AUTH_PARAM_D");
    // One past the last key gives an empty string, not a null pointer.
    EXPECT_STREQ(pcCfgKeyName(6), "");
}

TEST(CfgReaderArgs, RefusesMissingArgumentsAndFiles)
{
    ImgProtParam param;
    vInitImgProtParam(&param);
    std::uint8_t n[256] = {};
    // The file "x.cfg" need not exist: the null checks are expected to come before the file is
    // opened, so these rows give -1 and not -2. A missing modulus buffer is reported with the same
    // words as a missing record.
    struct {
        const char *file;
        ImgProtParam *param;
        std::uint8_t *n;
        std::int32_t rc;
        std::string out;
    } cases[] = {
        {nullptr, &param, n, -1, "Error: Input file name (kivo image protection configuration file) is NULL\n"},
        {"x.cfg", nullptr, n, -1, "Error: Parameter structure is NULL\n"},
        {"x.cfg", &param, nullptr, -1, "Error: Parameter structure is NULL\n"},
        {"/nonexistent/kivo.cfg", &param, n, -2, "Error: fail to open file (/nonexistent/kivo.cfg)\n"},
    };
    for (const auto &c : cases) {
        kt::capture_stdout();
        EXPECT_EQ(iProcKIVOImgProtCfgFileV10(c.file, c.param, c.n), c.rc);
        std::fflush(stdout);
        EXPECT_EQ(kt::captured_stdout(), c.out);
    }
}

TEST(HexConverter, ConvertsAndReportsEachFault)
{
    struct {
        const char *str;
        // Counts bytes to store, not digits: 3 stands for six digits after the prefix.
        std::uint32_t len;
        std::int32_t rc;
        std::string out;
        // The 0xEE bytes behind the expected ones show that nothing is written past len. For
        // "0X0102030405" with len 2, two bytes are stored and the remaining digits are ignored.
        Bytes buf;  // destination afterwards, starting from 0xEE bytes
    } cases[] = {
        {"0x00ff7A", 3, 0, "", {0x00, 0xFF, 0x7A, 0xEE}},
        {"0X0102030405", 2, 0, "", {0x01, 0x02, 0xEE, 0xEE}},
        {nullptr, 2, -1, HEX_MSG_NULL, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"1x00", 2, -2, prefix_msg('1'), {0xEE, 0xEE, 0xEE, 0xEE}},
        {"0-00", 2, -3, prefix_msg('-'), {0xEE, 0xEE, 0xEE, 0xEE}},
        // Bytes complete before the fault are already stored.
        {"0x0102zz", 4, -4, wrong_char('z'), {0x01, 0x02, 0xEE, 0xEE}},
        {"0x01 2", 2, -4, wrong_char(' '), {0x01, 0xEE, 0xEE, 0xEE}},
    };
    for (const auto &c : cases) {
        Bytes buf(4, 0xEE);
        kt::capture_stdout();
        // Streaming a null character pointer is not allowed, so the null case gets a name of its
        // own.
        EXPECT_EQ(iConvHexStrToValBuf(c.str, buf.data(), c.len), c.rc) << (c.str ? c.str : "null");
        std::fflush(stdout);
        EXPECT_EQ(kt::captured_stdout(), c.out);
        EXPECT_EQ(buf, c.buf);
    }
    kt::capture_stdout();
    // A null destination is refused before the digits matter, with the same message as a null
    // string.
    EXPECT_EQ(iConvHexStrToValBuf("0x00", nullptr, 1), -1);
    std::fflush(stdout);
    EXPECT_EQ(kt::captured_stdout(), HEX_MSG_NULL);
}

// ---- image intake ----

Bytes boot_image(std::size_t file_sz, std::uint32_t page_size, char eighth = '!')
{
    // The seven numbers are the header fields in the order BOOT_OUT lists them, from kernel_size
    // to tags_addr; the page size comes separately because the cases vary it. Change a number here
    // and BOOT_OUT has to follow.
    return kt::boot_image(Bytes(file_sz, 0x5A), page_size,
                          {0x1234, 0x10008000, 0x22, 0x11000000, 0, 0x10f00000, 0x10000100}, eighth);
}

Bytes dtbo_image(std::size_t file_sz, std::uint32_t total_size)
{
    // total_size is the value the cases vary; the others follow the order in which DTBO_OUT shows
    // them.
    return kt::dtbo_image(Bytes(file_sz, 0), {total_size, 0x20, 0x20, 0x3, 0x20, 0x800, 0x1});
}

Bytes loader_image(std::size_t file_sz, std::uint32_t data_sz)
{
    // data_sz goes into the header independently of the real length, so a case can claim more data
    // than the file has.
    return kt::loader_image(Bytes(file_sz, 0x33), data_sz);
}

const std::string EQ = "=====================================\n";
// Written for a page size of 0x200 and the magic "ANDROID!"; cases with other values take a copy
// and replace that part.
const std::string BOOT_OUT = "is bootimg format...\n" + EQ +
                             "kernel_size = 0x1234\nkernel_addr = 0x10008000\nramdisk_size = 0x22\n"
                             "ramdisk_addr = 0x11000000\nsecond_size = 0x0\nsecond_addr = 0x10f00000\n"
                             "tags_addr = 0x10000100\npage_size = 0x200\nmagic = ANDROID!\n" +
                             EQ;
// Written for a total size of 0x1000, which the padding case replaces in a copy.
const std::string DTBO_OUT = "is dtboimg format...\n" + EQ +
                             "total_size = 0x1000\nheader_size = 0x20\ndt_entry_size = 0x20\n"
                             "dt_entry_count = 0x3\ndt_entries_offset = 0x20\npage_size = 0x800\nversion = 0x1\n" +
                             EQ;
const std::string RAW_HDR = "Raw format with mkimage hdr...\n";
const std::string RAW = "Raw format without mkimage hdr...\n";

struct ImgCase {
    const char *name;
    Bytes image;
    std::int32_t rc;
    std::string out;
    // The two sizes count when rc is 0; failing cases put 0 here and the tests do not compare it.
    std::uint32_t img_sz;
    std::uint32_t align_sz;
    ImgKind kind;        // the probe record's kind
    ImgProbeStep step;   // and where it stopped
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const ImgCase &c, std::ostream *os) { *os << c.name; }

class ImgInfo : public testing::TestWithParam<ImgCase> {};

TEST_P(ImgInfo, RecognisesKindSizeAndAlignment)
{
    const ImgCase &c = GetParam();
    kt::TempDir dir;
    const std::string path = dir.path("in.img");
    kt::write_file(path, c.image);
    // An unlikely start value, so that the checks below can tell "left alone" from "set to 0".
    std::uint32_t img_sz = 0xDEADBEEF;
    std::uint32_t align_sz = 0xDEADBEEF;
    kt::capture_stdout();
    EXPECT_EQ(get_img_info(path.c_str(), &img_sz, &align_sz), c.rc);
    std::fflush(stdout);
    EXPECT_EQ(kt::captured_stdout(), c.out);
    // On failure the results are left as they were.
    EXPECT_EQ(img_sz, c.rc == 0 ? c.img_sz : 0xDEADBEEF);
    EXPECT_EQ(align_sz, c.rc == 0 ? c.align_sz : 0xDEADBEEF);
}

// The print-free probe's record says what get_img_info prints: the same
// result, kind and stopping step, and each header field it shows, in order.
TEST_P(ImgInfo, ProbeRecordHoldsWhatIsPrinted)
{
    const ImgCase &c = GetParam();
    kt::TempDir dir;
    const std::string path = dir.path("in.img");
    kt::write_file(path, c.image);
    ImgProbe rec;
    kt::capture_stdout();
    EXPECT_EQ(iProbeImg(path.c_str(), &rec), c.rc);
    std::fflush(stdout);
    // The capture is there to prove silence: the probe gives the same facts as get_img_info but
    // leaves the printing to its caller.
    EXPECT_EQ(kt::captured_stdout(), "") << "the probe prints nothing";
    EXPECT_EQ(rec.code, c.rc);
    EXPECT_EQ(rec.kind, c.kind);
    EXPECT_EQ(rec.fail_step, c.step);
    if (c.rc == 0) {
        EXPECT_EQ(rec.img_sz, c.img_sz);
        EXPECT_EQ(rec.align_sz, c.align_sz);
    }
    // Rebuilds the printed field lines from the record, in the same " = 0x..." form, so that both
    // ways of reading an image are held to one expected text.
    std::string lines;
    for (std::uint32_t i = 0; i < rec.field_count; i++) {
        char line[64];
        std::snprintf(line, sizeof line, " = 0x%x\n", rec.fields[i].value);
        lines += rec.fields[i].name + std::string(line);
    }
    // The magic is text and not a number, so it is kept outside the field list and added after it.
    if (rec.kind == IMG_KIND_ANDROID_BOOT) {
        lines += std::string("magic = ") + rec.boot_magic + "\n";
    }
    // Cuts out what stands between the two rules of equals signs. An error line follows the second
    // rule and so stays out; raw images have no rule, and then the record must hold no fields.
    const std::size_t eq = c.out.find(EQ);
    const std::size_t from = eq == std::string::npos ? 0 : eq + EQ.size();
    const std::string shown = eq == std::string::npos ? "" : c.out.substr(from, c.out.find(EQ, from) - from);
    EXPECT_EQ(lines, shown);
    // A boot image shows seven header numbers and the page size, a dtbo image seven numbers in
    // all.
    EXPECT_EQ(rec.field_count, c.kind == IMG_KIND_ANDROID_BOOT ? 8U : c.kind == IMG_KIND_ANDROID_DTBO ? 7U : 0U);
}

bool same_record(const ImgProbe &a, const ImgProbe &b)
{
    // The field counts are compared before the loop, so the index stays within the filled fields
    // of both records.
    bool same = a.kind == b.kind && a.fail_step == b.fail_step && a.code == b.code &&
                a.field_count == b.field_count && std::strcmp(a.boot_magic, b.boot_magic) == 0 &&
                a.loader_data_sz == b.loader_data_sz && a.img_sz == b.img_sz && a.align_sz == b.align_sz;
    for (std::uint32_t i = 0; same && i < a.field_count; i++) {
        same = a.fields[i].name == b.fields[i].name && a.fields[i].value == b.fields[i].value;
    }
    return same;
}

// Many threads probe at once, each into its own record, and each gets what
// one probe alone gets.
TEST(ImgProbeThreads, RecordsAreTheirOwn)
{
    kt::TempDir dir;
    // One image of each kind, and a loader whose size wraps, so that a failing probe runs beside
    // the successful ones.
    const std::vector<Bytes> images = {boot_image(700, 512), dtbo_image(5000, 0x1000), loader_image(2000, 1000),
                                       Bytes(900, 7), loader_image(700, 0xFFFFFF00)};
    std::vector<std::string> paths;
    std::vector<ImgProbe> alone(images.size());
    for (std::size_t i = 0; i < images.size(); i++) {
        paths.push_back(dir.path("in" + std::to_string(i) + ".img"));
        kt::write_file(paths[i], images[i]);
        // The reference for each image is taken here, before a thread is started.
        iProbeImg(paths[i].c_str(), &alone[i]);
    }
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 50;
    // Each thread adds to its own element, so no lock is needed; the results are read after the
    // threads have been joined.
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        // The thread number is captured by value because the loop changes t; the rest is captured
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; r++) {
                // Starting at t makes neighbouring threads read different images in the same
                // round: thread 3 in round 4 takes image 7 % 5 = 2.
                const std::size_t i = static_cast<std::size_t>(t + r) % images.size();
                ImgProbe rec;
                iProbeImg(paths[i].c_str(), &rec);
                // Counts differences rather than asserting here, so that the test reports once per
                // thread from the main thread.
                mismatches[t] += same_record(rec, alone[i]) ? 0 : 1;
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    for (int t = 0; t < THREADS; t++) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

// 607 bytes are too few and 608 suffice. Boot and raw images take their size from the file, dtbo
// images from their header even beyond the file's end. A loader's size is its data plus 512: 1000
// gives 1512. 0xFFFFFF00 plus 0x200 no longer fits 32 bits; 0xFFFFFDFF plus 0x200 is 0xFFFFFFFF,
// which fits but cannot be rounded up to a multiple of 0x1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImgInfo,
    testing::Values(
        ImgCase{"TooShort", Bytes(607, 0), -6, "read image fail...\n", 0, 0, IMG_KIND_NONE, IMG_STEP_READ},
        ImgCase{"ZeroRaw608", Bytes(608, 0), 0, RAW, 608, 4096, IMG_KIND_RAW, IMG_STEP_NONE},
        ImgCase{"BootPage512", boot_image(700, 512), 0, BOOT_OUT, 700, 512, IMG_KIND_ANDROID_BOOT, IMG_STEP_NONE},
        ImgCase{"BootEighthByteIgnored", boot_image(700, 512, '?'), 0,
                [] {
                    std::string s = BOOT_OUT;
                    // The image still counts as a boot image with another eighth character, and
                    // the output shows the character the file really has.
                    s.replace(s.find("ANDROID!"), 8, "ANDROID?");
                    return s;
                }(),
                700, 512, IMG_KIND_ANDROID_BOOT, IMG_STEP_NONE},
        ImgCase{"BootPageSizeZero", boot_image(700, 0), -7,
                [] {
                    std::string s = BOOT_OUT;
                    // The fields are printed before the page size is judged, so the expected text
                    // is the full listing with this number replaced and the error after it.
                    s.replace(s.find("0x200"), 5, "0x0");
                    return s + "Error: alignment (page_size) of kivo image is 0\n";
                }(),
                0, 0, IMG_KIND_ANDROID_BOOT, IMG_STEP_ALIGN_ZERO},
        ImgCase{"Dtbo", dtbo_image(5000, 0x1000), 0, DTBO_OUT, 4096, 16, IMG_KIND_ANDROID_DTBO, IMG_STEP_NONE},
        ImgCase{"DtboTotalSizeBeyondFile", dtbo_image(700, 0x1000), 0, DTBO_OUT, 4096, 16, IMG_KIND_ANDROID_DTBO,
                IMG_STEP_NONE},
        ImgCase{"Loader", loader_image(2000, 1000), 0, RAW_HDR, 1512, 4096, IMG_KIND_RAW_LOADER, IMG_STEP_NONE},
        ImgCase{"LoaderMagicOtherByteOrder",
                [] {
                    Bytes b(700, 0);
                    // The loader magic with its bytes reversed is no magic: the file is taken as
                    // raw, with its own length as size.
                    const std::uint8_t m[] = {0x58, 0x88, 0x16, 0x88};
                    std::memcpy(b.data(), m, 4);
                    return b;
                }(),
                0, RAW, 700, 4096, IMG_KIND_RAW, IMG_STEP_NONE},
        ImgCase{"LoaderDataSizeWraps", loader_image(700, 0xFFFFFF00), -8,
                RAW_HDR + "Error: data size (0xffffff00) of mkimage hdr is out of range\n", 0, 0, IMG_KIND_RAW_LOADER,
                IMG_STEP_LOADER_SIZE},
        ImgCase{"LoaderPaddingWraps", loader_image(700, 0xFFFFFDFF), -8,
                RAW_HDR + "Error: image size (0xffffffff) cannot be aligned to 0x1000 in 32 bits\n", 0, 0,
                IMG_KIND_RAW_LOADER, IMG_STEP_ALIGN_WRAP},
        ImgCase{"DtboPaddingWraps", dtbo_image(700, 0xFFFFFFF8), -8,
                [] {
                    std::string s = DTBO_OUT;
                    // The first "0x1000" in the text is the total size. From 0xfffffff8 the next
                    // multiple of 16 would be 0x100000000, one more than 32 bits can hold.
                    s.replace(s.find("0x1000"), 6, "0xfffffff8");
                    return s + "Error: image size (0xfffffff8) cannot be aligned to 0x10 in 32 bits\n";
                }(),
                0, 0, IMG_KIND_ANDROID_DTBO, IMG_STEP_ALIGN_WRAP}),
    [](const testing::TestParamInfo<ImgCase> &info) { return std::string(info.param.name); });

TEST(ImgInfoArgs, RefusesMissingArgumentsInOrder)
{
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    // Each row passes one more argument than the row before, so the result codes -2, -3 and -4
    // also fix the order of the checks. The last row passes all three and fails on opening the
    // file.
    struct {
        const char *path;
        std::uint32_t *img;
        std::uint32_t *align;
        std::int32_t rc;
        std::string out;
    } cases[] = {
        {nullptr, nullptr, nullptr, -2, "Error: file name is NULL!n"},
        {"x", nullptr, nullptr, -3, "Error: img_sz is NULL!n"},
        {"x", &a, nullptr, -4, "Error: align_sz is NULL!n"},
        {"/nonexistent/in.img", &a, &b, -5, "file open failed.../nonexistent/in.img\n"},
    };
    for (const auto &c : cases) {
        kt::capture_stdout();
        EXPECT_EQ(get_img_info(c.path, c.img, c.align), c.rc);
        std::fflush(stdout);
        EXPECT_EQ(kt::captured_stdout(), c.out);
    }
}

// ---- shared helpers ----

TEST(FileSize, GivesSizeOrZeroAfterMessage)
{
    kt::TempDir dir;
    kt::write_file(dir.path("a"), Bytes(1234, 1));
    kt::write_file(dir.path("empty"), Bytes());
    // Kept in a variable because the table below holds a pointer into it.
    const std::string missing = dir.path("missing");
    struct {
        const char *path;
        std::uint32_t size;
        std::string out;
    } cases[] = {
        {nullptr, 0, "Error: No file name for getting file size\n"},
        {missing.c_str(), 0, "Error: fail to open file (" + missing + ") for getting file size\n"},
    };
    for (const auto &c : cases) {
        kt::capture_stdout();
        EXPECT_EQ(ui4GetFileSz(c.path), c.size);
        std::fflush(stdout);
        EXPECT_EQ(kt::captured_stdout(), c.out);
    }
    kt::capture_stdout();
    // An empty file gives 0 just as a failure does; the silence checked below is what tells them
    // apart.
    EXPECT_EQ(ui4GetFileSz(dir.path("a").c_str()), 1234U);
    EXPECT_EQ(ui4GetFileSz(dir.path("empty").c_str()), 0U);
    std::fflush(stdout);
    EXPECT_EQ(kt::captured_stdout(), "");
}

// The query behind ui4GetFileSz, without its messages: the step it stopped at.
TEST(FileSize, QueryGivesItsStepQuietly)
{
    kt::TempDir dir;
    kt::write_file(dir.path("a"), Bytes(1234, 1));
    kt::write_file(dir.path("empty"), Bytes());
    const std::string missing = dir.path("missing");
    // These strings have to outlive the table, which stores their c_str() pointers.
    const std::string a = dir.path("a");
    const std::string empty = dir.path("empty");
    struct {
        const char *path;
        FileSzStep step;
        std::uint32_t size;
    } cases[] = {
        {nullptr, FILE_SZ_NO_NAME, 0},         {missing.c_str(), FILE_SZ_OPEN, 0},
        {dir.dir.c_str(), FILE_SZ_NOT_REGULAR, 0}, {a.c_str(), FILE_SZ_OK, 1234},
        {empty.c_str(), FILE_SZ_OK, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "null");
        FileSzResult res;
        kt::capture_stdout();
        vQueryFileSz(c.path, &res);
        std::fflush(stdout);
        EXPECT_EQ(kt::captured_stdout(), "");
        EXPECT_EQ(res.step, c.step);
        EXPECT_EQ(res.size, c.size);
        // The close is reported apart from the step; in these cases, the failed ones included, it
        // must not be flagged.
        EXPECT_FALSE(res.b_close_failed);
    }
}

TEST(FileSize, RefusesFilesOf4GiBOrMore)
{
    kt::TempDir dir;
    const std::string path = dir.path("big");
    // Created empty first, because truncate sets the length of a file that already exists.
    kt::write_file(path, Bytes());
    // A sparse file: no disk space is used.
    if (truncate(path.c_str(), 0x100000000LL + 5) != 0) {
        // A file system may refuse such a length, which says nothing about the code under test.
        GTEST_SKIP() << "cannot make a sparse 4 GiB file here";
    }
    kt::capture_stdout();
    // The length is 4 GiB and 5 bytes. Cut to 32 bits it would read as 5, a believable size, so
    // the helper has to refuse it.
    EXPECT_EQ(ui4GetFileSz(path.c_str()), 0U);
    std::fflush(stdout);
    // The size itself is told, since the caller can only say that it failed.
    EXPECT_EQ(kt::captured_stdout(),
              "Error: file (" + path + ") is too large for getting file size (4294967301 bytes, 4 GiB or more)\n");
}

TEST(HexDump, PrintsOneLine)
{
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F, 0x10};
    kt::capture_stdout();
    vHexDumpBuf(bytes, 4);
    // A length of zero or below prints the prefix and the line end but no bytes.
    vHexDumpBuf(bytes, 0);
    vHexDumpBuf(bytes, -3);
    std::fflush(stdout);
    EXPECT_EQ(kt::captured_stdout(), "0x00ab7f10\n0x\n0x\n");
}

// Each key's value lands in its own field and nowhere else.
TEST(CfgReaderKeys, EachKeyFillsOnlyItsField)
{
    struct {
        const char *key;
        std::size_t digits;
        // Version and decryption parameter use their offsets within the header, which works
        // because the header stands at the beginning of the record. Moving it would mean adding
        // its offset here.
        std::size_t off;  // offset in the record; SIZE_MAX: the modulus buffer
    } cases[] = {
        {"IMG_VER", 4, offsetof(ImgProtHdr, img_ver)},
        {"PROT_OPTION", 2, offsetof(ImgProtParam, prot_option)},
        {"ENC_PARAM", 64, offsetof(ImgProtParam, enc_param)},
        {"DEC_PARAM", 64, offsetof(ImgProtHdr, dec_param)},
        {"AUTH_PARAM_N", 512, SIZE_MAX},
        {"AUTH_PARAM_D", 512, offsetof(ImgProtParam, auth_param_d)},
    };
    ImgProtParam blank;
    vInitImgProtParam(&blank);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // The digit 'a' throughout makes bytes of 0xAA, which stand out against the initial values
        // of the record.
        const CfgRun r = read_cfg(std::string(c.key) + " = 0x" + std::string(c.digits, 'a') + "\n");
        ASSERT_EQ(r.rc, 0);
        // The expected record is the freshly initialised one up to cfg_flags; the flags are left
        // out because they differ from key to key and are checked in the cases above.
        Bytes want(reinterpret_cast<const std::uint8_t *>(&blank),
                   reinterpret_cast<const std::uint8_t *>(&blank) + offsetof(ImgProtParam, cfg_flags));
        Bytes want_n(256, 0);
        // The modulus goes to its own buffer, so for that key the record must stay as initialised;
        // for the other keys the modulus buffer must stay zero.
        Bytes &dest = (c.off == SIZE_MAX) ? want_n : want;
        // Two digits make a byte: the 4 digits of IMG_VER change 2 bytes, the 512 of AUTH_PARAM_D
        // change 256.
        std::fill_n(dest.begin() + static_cast<std::ptrdiff_t>(c.off == SIZE_MAX ? 0 : c.off), c.digits / 2, 0xAA);
        // Comparing all the bytes, not just the key's field, is what catches a value that runs
        // over into its neighbour.
        EXPECT_EQ(Bytes(reinterpret_cast<const std::uint8_t *>(&r.param),
                        reinterpret_cast<const std::uint8_t *>(&r.param) + offsetof(ImgProtParam, cfg_flags)),
                  want);
        EXPECT_EQ(r.n, want_n);
    }
}

}  // namespace
