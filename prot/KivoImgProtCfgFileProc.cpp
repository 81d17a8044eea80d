#include "prot/KivoImgProtCfgFileProc.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "common/secure_wipe.h"

namespace {

constexpr std::size_t CFG_LINE_SZ = 4096U;
constexpr std::size_t IMG_PROBE_SZ = 608U;
constexpr std::uint32_t LOADER_HDR_SZ = 512U;
constexpr std::uint32_t LOADER_MAGIC = 0x58881688U;
constexpr std::uint32_t RAW_ALIGN_SZ = 4096U;
constexpr std::uint32_t DTBO_ALIGN_SZ = 16U;
const char *const EQ_LINE = "=====================================";

// Configuration lines are read here, one at a time.
std::uint8_t lauc_line[CFG_LINE_SZ];

// The configuration stream's buffer. The stream would otherwise take one from
// the heap and release it unwiped at fclose, with the whole file, private
// exponent included, still in it; this one is wiped after the close.
char lac_cfg_stream_buf[CFG_LINE_SZ];

// Hexadecimal digits of a skipped token shown in a row before the rest of the
// row is masked.
constexpr std::size_t SKIP_SHOWN_HEX_DIGITS = 4U;

std::int32_t iHexDigitVal(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The converter proper. With b_secret set, the prefix messages show '*' in
// place of the character found, because for a secret value that character can
// be a digit of the key itself; a "wrong character" is never a hex digit and is
// shown as it is.
std::int32_t iConvHexStr(const char *str, std::uint8_t *buf, std::uint32_t len, bool b_secret)
{
    if (str == nullptr || buf == nullptr) {
        std::puts("Error: incorrect input parameter for converting hex string to value buffer");
        return -1;
    }
    if (str[0] != '0') {
        std::printf("Error: hex string should start by 0x or 0X (%c)\n", b_secret ? '*' : str[0]);
        return -2;
    }
    if (str[1] != 'x' && str[1] != 'X') {
        std::printf("Error: hex string should start by 0x or 0X (%c)\n", b_secret ? '*' : str[1]);
        return -3;
    }
    std::int32_t i4_high = 0;
    for (std::uint32_t i = 0; i < 2U * len; i++) {
        const char c = str[i + 2U];
        const std::int32_t i4_val = iHexDigitVal(c);
        if (i4_val < 0) {
            std::printf("Error: wrong characters (%c) in hex string\n", c);
            return -4;
        }
        if ((i & 1U) == 0U) {
            i4_high = i4_val;
        } else {
            buf[i / 2U] = static_cast<std::uint8_t>(i4_high * 16 + i4_val);
        }
    }
    return 0;
}

// Where a key's value goes: a field of the record, or the modulus buffer,
// which the driver keeps apart from the record.
enum CfgDest : std::uint8_t { CFG_DEST_RECORD, CFG_DEST_MODULUS };

struct CfgKey {
    const char *name;       // compared over its own length: a prefix of the token
    std::uint32_t flag;     // cfg_flags bit
    std::uint32_t len;      // bytes of the value
    CfgDest dest;           // the record or the modulus buffer
    std::size_t dest_off;   // offset of the field in the record (CFG_DEST_RECORD)
    bool b_secret;          // the value is never shown
    const char *fail_msg;   // followed by the value token unless the value is secret
    std::int32_t result;    // the reader's result when the value fails
};

constexpr std::size_t HDR_OFF = offsetof(ImgProtParam, hdr);

// Keys in the order they are tried.
constexpr CfgKey CFG_KEYS[] = {
    {"IMG_VER", CFG_IMG_VER, 2U, CFG_DEST_RECORD, HDR_OFF + offsetof(ImgProtHdr, img_ver), false,
     "Error: parsing image version:", -4},
    {"PROT_OPTION", CFG_PROT_OPTION, 1U, CFG_DEST_RECORD, offsetof(ImgProtParam, prot_option), false,
     "Error: parsing image version:", -4},
    {"ENC_PARAM", CFG_ENC_PARAM, 32U, CFG_DEST_RECORD, offsetof(ImgProtParam, enc_param), true,
     "Error: parsing enc param:", -5},
    {"DEC_PARAM", CFG_DEC_PARAM, 32U, CFG_DEST_RECORD, HDR_OFF + offsetof(ImgProtHdr, dec_param), false,
     "Error: parsing dec param:", -6},
    {"AUTH_PARAM_N", CFG_AUTH_PARAM_N, KIVO_RSA_BYTES, CFG_DEST_MODULUS, 0U, false, "Error: parsing auth param n:",
     -7},
    {"AUTH_PARAM_D", CFG_AUTH_PARAM_D, KIVO_RSA_BYTES, CFG_DEST_RECORD, offsetof(ImgProtParam, auth_param_d), true,
     "Error: parsing auth param d:", -8},
};

static_assert(sizeof(ImgProtHdr::img_ver) == 2U && sizeof(ImgProtParam::prot_option) == 1U &&
                  sizeof(ImgProtParam::enc_param) == 32U && sizeof(ImgProtHdr::dec_param) == 32U &&
                  sizeof(ImgProtParam::auth_param_d) == KIVO_RSA_BYTES,
              "value lengths of the key table match their fields");

constexpr bool bKeysFitRecord()
{
    for (const CfgKey &k : CFG_KEYS) {
        if (k.dest == CFG_DEST_RECORD && k.dest_off + k.len > sizeof(ImgProtParam)) {
            return false;
        }
    }
    return true;
}
static_assert(bKeysFitRecord(), "every key's field lies inside the record");

std::uint8_t *pucCfgDest(const CfgKey *key, ImgProtParam *param, std::uint8_t *auth_param_n)
{
    if (key->dest == CFG_DEST_MODULUS) {
        return auth_param_n;
    }
    return reinterpret_cast<std::uint8_t *>(param) + key->dest_off;
}

// Convert one key's value into its field. Returns 0, or the reader's result
// for this key after its failure message.
std::int32_t iProcCfgValue(const CfgKey *key, const char *val, ImgProtParam *param, std::uint8_t *auth_param_n)
{
    if (key->flag == CFG_PROT_OPTION) {
        param->prot_option = 0U;
    }
    if (iConvHexStr(val, pucCfgDest(key, param, auth_param_n), key->len, key->b_secret) == 0) {
        return 0;
    }
    if (key->b_secret) {
        std::puts(key->fail_msg);
    } else {
        std::printf("%s %s\n", key->fail_msg, (val != nullptr) ? val : "");
    }
    return key->result;
}

bool bIsHexDigit(char c)
{
    return iHexDigitVal(c) >= 0;
}

// "Skip Comment/Empty line (%s)\n" for a token that begins a commented-out
// line. Such a line may be a key with its value, e.g. "#AUTH_PARAM_D=0x3b0c...",
// so the token is shown only up to its first '=', and in what is left a row
// of hexadecimal digits is shown by its first few digits, the rest as '*'.
void vPrintSkippedToken(const char *tok)
{
    std::printf("Skip Comment/Empty line (");
    std::size_t run = 0U;
    for (const char *p = tok; *p != '\0' && *p != '='; p++) {
        run = bIsHexDigit(*p) ? run + 1U : 0U;
        std::putchar(run > SKIP_SHOWN_HEX_DIGITS ? '*' : *p);
    }
    std::printf(")\n");
}

// Marks the buffer's last byte before a read: a read that fills the whole
// buffer puts its terminating zero there.
constexpr char LINE_END_MARK = 'x';

// Read the next line, or its first CFG_LINE_SZ - 1 characters, into line.
// *b_cut tells whether more of the same line follows. Works on lines that
// hold zero bytes, which strlen would misjudge.
bool bReadCfgLine(std::FILE *fp, char *line, bool *b_cut)
{
    line[CFG_LINE_SZ - 1U] = LINE_END_MARK;
    if (std::fgets(line, static_cast<int>(CFG_LINE_SZ), fp) == nullptr) {
        return false;
    }
    *b_cut = line[CFG_LINE_SZ - 1U] == '\0' && line[CFG_LINE_SZ - 2U] != '\n';
    return true;
}

// Pass over the rest of a line longer than the buffer. It belongs to that
// line: a comment stays a comment, and after a key's value it is ignored like
// anything else after the value.
void vSkipRestOfLine(std::FILE *fp)
{
    int c;
    do {
        c = std::fgetc(fp);
    } while (c != '\n' && c != EOF);
}

const CfgKey *ptFindCfgKey(const char *token)
{
    for (const CfgKey &k : CFG_KEYS) {
        if (std::strncmp(token, k.name, std::strlen(k.name)) == 0) {
            return &k;
        }
    }
    return nullptr;
}

// The byte order mark some editors put in front of a UTF-8 text.
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
constexpr std::size_t UTF8_BOM_LEN = sizeof UTF8_BOM - 1U;

std::uint32_t ui4CfgKeyIndex(const CfgKey *key)
{
    return static_cast<std::uint32_t>(key - CFG_KEYS);
}

// A byte order mark in front of the first line: the key behind it is not read.
void vNoteBom(const char *token, std::uint32_t line_no, CfgReadNotes *notes)
{
    if (notes == nullptr || line_no != 1U || std::strncmp(token, UTF8_BOM, UTF8_BOM_LEN) != 0) {
        return;
    }
    notes->b_bom = true;
    const CfgKey *hidden = ptFindCfgKey(token + UTF8_BOM_LEN);
    notes->bom_key = (hidden != nullptr) ? static_cast<std::int32_t>(ui4CfgKeyIndex(hidden)) : -1;
}

// Convert a key's value, noting for *notes (when given) a value that differs
// from one accepted before, and a token longer than the key's name. The
// earlier value is kept aside only for the comparison and wiped.
std::int32_t iProcNotedValue(const CfgKey *key, const char *token, const char *val, std::uint32_t line_no,
                             ImgProtParam *param, std::uint8_t *auth_param_n, CfgReadNotes *notes)
{
    if (notes == nullptr) {
        return iProcCfgValue(key, val, param, auth_param_n);
    }
    const std::uint32_t idx = ui4CfgKeyIndex(key);
    const bool b_seen = (param->cfg_flags & key->flag) != 0U;
    std::uint8_t before[KIVO_RSA_BYTES];
    std::memcpy(before, pucCfgDest(key, param, auth_param_n), key->len);
    const std::int32_t i4_ret = iProcCfgValue(key, val, param, auth_param_n);
    if (i4_ret == 0 && b_seen && notes->changed_line[idx] == 0U &&
        std::memcmp(before, pucCfgDest(key, param, auth_param_n), key->len) != 0) {
        notes->changed_line[idx] = line_no;
    }
    secure_wipe(before, sizeof before);
    if (i4_ret == 0 && notes->longer_line[idx] == 0U && std::strlen(token) > std::strlen(key->name)) {
        notes->longer_line[idx] = line_no;
    }
    return i4_ret;
}

// One line (or the first part of a long one); 0 or a key's result.
std::int32_t iProcCfgLine(char *line, std::uint32_t line_no, ImgProtParam *param, std::uint8_t *auth_param_n,
                          CfgReadNotes *notes)
{
    if (line[0] == '\n' || line[0] == '#') {
        return 0;
    }
    const char *key = std::strtok(line, " ");
    if (key == nullptr) {
        // Blanks only and no line end: nothing to read on this line.
        return 0;
    }
    if (key[0] == '\n' || key[0] == '#') {
        vPrintSkippedToken(key);
        return 0;
    }
    const char *sep = std::strtok(nullptr, " ");
    const char *val = (sep != nullptr) ? std::strtok(nullptr, " \n") : nullptr;

    const CfgKey *found = ptFindCfgKey(key);
    if (found == nullptr) {
        vNoteBom(key, line_no, notes);
        std::printf("Skip ");
        return 0;
    }
    const std::int32_t i4_ret = iProcNotedValue(found, key, val, line_no, param, auth_param_n, notes);
    if (i4_ret == 0) {
        param->cfg_flags |= found->flag;
    }
    return i4_ret;
}

// Read every line of an open configuration file; 0 or a key's result.
std::int32_t iReadCfgLines(std::FILE *fp, ImgProtParam *param, std::uint8_t *auth_param_n, CfgReadNotes *notes)
{
    char *line = reinterpret_cast<char *>(lauc_line);
    bool b_cut = false;
    for (std::uint32_t line_no = 1U; bReadCfgLine(fp, line, &b_cut); line_no++) {
        const std::int32_t i4_ret = iProcCfgLine(line, line_no, param, auth_param_n, notes);
        if (i4_ret != 0) {
            return i4_ret;
        }
        if (b_cut) {
            vSkipRestOfLine(fp);
        }
    }
    return 0;
}

static_assert(sizeof CFG_KEYS / sizeof CFG_KEYS[0] == CFG_KEY_COUNT, "one note per key");

}  // namespace

std::int32_t iConvHexStrToValBuf(const char *str, std::uint8_t *buf, std::uint32_t len)
{
    return iConvHexStr(str, buf, len, false);
}

std::int32_t iProcKIVOImgProtCfgFileV10(const char *cfg_file, ImgProtParam *param,
                                        std::uint8_t *auth_param_n)
{
    return iProcKIVOImgProtCfgFileNotesV10(cfg_file, param, auth_param_n, nullptr);
}

const char *pcCfgKeyName(std::uint32_t idx)
{
    return (idx < CFG_KEY_COUNT) ? CFG_KEYS[idx].name : "";
}

std::int32_t iProcKIVOImgProtCfgFileNotesV10(const char *cfg_file, ImgProtParam *param, std::uint8_t *auth_param_n,
                                             CfgReadNotes *notes)
{
    if (notes != nullptr) {
        *notes = CfgReadNotes{};
        notes->bom_key = -1;
    }
    if (cfg_file == nullptr) {
        std::puts("Error: Input file name (kivo image protection configuration file) is NULL");
        return -1;
    }
    if (param == nullptr || auth_param_n == nullptr) {
        std::puts("Error: Parameter structure is NULL");
        return -1;
    }
    std::FILE *fp = std::fopen(cfg_file, "r");
    if (fp == nullptr) {
        std::printf("Error: fail to open file (%s)\n", cfg_file);
        return -2;
    }
    // Without its own buffer the stream would keep the file in heap memory
    // that nobody wipes; refuse rather than read the key that way.
    if (std::setvbuf(fp, lac_cfg_stream_buf, _IOFBF, sizeof lac_cfg_stream_buf) != 0) {
        std::printf("Error: fail to open file (%s)\n", cfg_file);
        std::fclose(fp);
        return -2;
    }
    std::int32_t i4_ret = iReadCfgLines(fp, param, auth_param_n, notes);
    // The last line read may hold the private exponent.
    secure_wipe(lauc_line, sizeof lauc_line);
    const int i_close = std::fclose(fp);
    secure_wipe(lac_cfg_stream_buf, sizeof lac_cfg_stream_buf);
    if (i_close != 0) {
        std::printf("Error: fail to close file (%s)\n", cfg_file);
        i4_ret = -3;
    }
    return i4_ret;
}

std::uint32_t ui4GetFileSz(const char *path)
{
    if (path == nullptr) {
        std::puts("Error: No file name for getting file size");
        return 0U;
    }
    // Opening a FIFO or a device for reading can block for ever or never
    // end; only a regular file has a size to give. A name that cannot be
    // looked up is left to the open below and its message.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        std::printf("Error: file (%s) for getting file size is not a regular file\n", path);
        return 0U;
    }
    std::FILE *fp = std::fopen(path, "rb");
    if (fp == nullptr) {
        std::printf("Error: fail to open file (%s) for getting file size\n", path);
        return 0U;
    }
    std::uint32_t ui4_sz = 0U;
    if (std::fseek(fp, 0L, SEEK_END) != 0) {
        std::printf("Error: fail to seek file (%s) for getting file size\n", path);
    } else {
        const long l_pos = std::ftell(fp);
        if (l_pos < 0L) {
            std::printf("Error: fail to get position of file (%s) for getting file size\n", path);
        } else if (static_cast<unsigned long>(l_pos) > 0xFFFFFFFFUL) {
            // A size that does not fit 32 bits would be truncated and only part
            // of the file protected.
            std::printf("Error: file (%s) is too large for getting file size (%lu bytes, 4 GiB or more)\n", path,
                        static_cast<unsigned long>(l_pos));
        } else {
            ui4_sz = static_cast<std::uint32_t>(l_pos);
        }
    }
    if (std::fclose(fp) != 0) {
        std::printf("Error: fail to close file (%s) for getting file size\n", path);
        return 0U;
    }
    return ui4_sz;
}

namespace {

void vPrintBootHdr(const std::uint8_t *probe)
{
    static const char *const names[] = {"kernel_size", "kernel_addr", "ramdisk_size", "ramdisk_addr",
                                        "second_size", "second_addr", "tags_addr",    "page_size"};
    std::puts("is bootimg format...");
    std::puts(EQ_LINE);
    for (std::uint32_t i = 0; i < 8U; i++) {
        std::printf("%s = 0x%x\n", names[i], ui4GetLe32(probe + 8U + 4U * i));
    }
    char magic[9];
    std::memcpy(magic, probe, 8U);
    magic[8] = '\0';
    std::printf("magic = %s\n", magic);
    std::puts(EQ_LINE);
}

void vPrintDtboHdr(const std::uint8_t *probe)
{
    static const char *const names[] = {"total_size",        "header_size", "dt_entry_size", "dt_entry_count",
                                        "dt_entries_offset", "page_size",   "version"};
    std::puts("is dtboimg format...");
    std::puts(EQ_LINE);
    for (std::uint32_t i = 0; i < 7U; i++) {
        std::printf("%s = 0x%x\n", names[i], load_be32(probe + 4U + 4U * i));
    }
    std::puts(EQ_LINE);
}

// Recognise the probe's kind and work out size and alignment; 0 or a
// negative code after a message.
std::int32_t iDetectImg(const char *path, const std::uint8_t *probe, std::uint32_t *img_sz,
                        std::uint32_t *align_sz)
{
    static const std::uint8_t dtbo_magic[4] = {0xD7U, 0xB7U, 0xABU, 0x1EU};
    std::uint32_t ui4_img = 0U;
    std::uint32_t ui4_align = RAW_ALIGN_SZ;
    bool b_file_sz = false;

    if (std::memcmp(probe, "ANDROID", 7U) == 0) {
        vPrintBootHdr(probe);
        ui4_align = ui4GetLe32(probe + 36U);
        b_file_sz = true;
    } else if (std::memcmp(probe, dtbo_magic, sizeof dtbo_magic) == 0) {
        vPrintDtboHdr(probe);
        ui4_img = load_be32(probe + 4U);
        ui4_align = DTBO_ALIGN_SZ;
    } else if (ui4GetLe32(probe) == LOADER_MAGIC) {
        std::puts("Raw format with mkimage hdr...");
        const std::uint32_t ui4_data = ui4GetLe32(probe + 4U);
        if (ui4_data > 0xFFFFFFFFU - LOADER_HDR_SZ) {
            // data size + 512 would wrap to a tiny image and sign a truncated prefix.
            std::printf("Error: data size (0x%x) of mkimage hdr is out of range\n", ui4_data);
            return -8;
        }
        ui4_img = ui4_data + LOADER_HDR_SZ;
    } else {
        std::puts("Raw format without mkimage hdr...");
        b_file_sz = true;
    }

    if (b_file_sz) {
        ui4_img = ui4GetFileSz(path);
        if (ui4_img == 0U) {
            std::printf("Error: size of kivo image binary file (%s) is unknown\n", path);
            return -8;
        }
    }
    if (ui4_align == 0U) {
        std::puts("Error: alignment (page_size) of kivo image is 0");
        return -7;
    }
    if (ui4_img > 0xFFFFFFFFU - (ui4_align - 1U)) {
        std::printf("Error: image size (0x%x) cannot be aligned to 0x%x in 32 bits\n", ui4_img, ui4_align);
        return -8;
    }
    *img_sz = ui4_img;
    *align_sz = ui4_align;
    return 0;
}

}  // namespace

std::int32_t get_img_info(const char *path, std::uint32_t *img_sz, std::uint32_t *align_sz)
{
    std::uint8_t *probe = static_cast<std::uint8_t *>(std::malloc(IMG_PROBE_SZ));
    if (probe == nullptr) {
        std::puts("Error: memory allocation fail!");
        return -1;
    }
    std::int32_t i4_ret = 0;
    std::FILE *fp = nullptr;
    if (path == nullptr) {
        std::printf("Error: file name is NULL!n");
        i4_ret = -2;
    } else if (img_sz == nullptr) {
        std::printf("Error: img_sz is NULL!n");
        i4_ret = -3;
    } else if (align_sz == nullptr) {
        std::printf("Error: align_sz is NULL!n");
        i4_ret = -4;
    } else if ((fp = std::fopen(path, "rb")) == nullptr) {
        std::printf("file open failed...%s\n", path);
        i4_ret = -5;
    } else if (std::fread(probe, 1U, IMG_PROBE_SZ, fp) != IMG_PROBE_SZ) {
        std::puts("read image fail...");
        i4_ret = -6;
    } else {
        i4_ret = iDetectImg(path, probe, img_sz, align_sz);
    }
    if (fp != nullptr) {
        std::fclose(fp);
    }
    std::free(probe);
    return i4_ret;
}

void vHexDumpBuf(const std::uint8_t *buf, std::int32_t len)
{
    std::printf("0x");
    for (std::int32_t i = 0; i < len; i++) {
        std::printf("%02x", buf[i]);
    }
    std::printf("\n");
}
