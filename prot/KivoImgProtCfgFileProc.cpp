// The configuration reader, the hexadecimal converter, the image intake and
// the file-size query.

#include "prot/KivoImgProtCfgFileProc.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "common/hex_digit.h"
#include "common/secure_wipe.h"

namespace {

constexpr std::size_t CFG_LINE_SZ = 4096U;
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

void vQueryFileSz(const char *path, FileSzResult *res)
{
    res->step = FILE_SZ_OK;
    res->b_close_failed = false;
    res->size = 0U;
    res->found_size = 0U;
    if (path == nullptr) {
        res->step = FILE_SZ_NO_NAME;
        return;
    }
    // Opening a FIFO or a device for reading can block for ever or never
    // end; only a regular file has a size to give. A name that cannot be
    // looked up is left to the open below.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        res->step = FILE_SZ_NOT_REGULAR;
        return;
    }
    std::FILE *fp = std::fopen(path, "rb");
    if (fp == nullptr) {
        res->step = FILE_SZ_OPEN;
        return;
    }
    if (std::fseek(fp, 0L, SEEK_END) != 0) {
        res->step = FILE_SZ_SEEK;
    } else {
        const long l_pos = std::ftell(fp);
        if (l_pos < 0L) {
            res->step = FILE_SZ_TELL;
        } else if (static_cast<unsigned long>(l_pos) > 0xFFFFFFFFUL) {
            // A size that does not fit 32 bits would be truncated and only part
            // of the file protected.
            res->step = FILE_SZ_TOO_LARGE;
            res->found_size = static_cast<std::uint64_t>(l_pos);
        } else {
            res->size = static_cast<std::uint32_t>(l_pos);
        }
    }
    if (std::fclose(fp) != 0) {
        res->b_close_failed = true;
        res->size = 0U;
    }
}

namespace {

// The size query's messages, each around the path, indexed by FileSzStep.
struct PathMsg {
    const char *before;
    const char *after;
};
constexpr PathMsg FILE_SZ_MSG[] = {
    {nullptr, nullptr},
    {nullptr, nullptr},  // no path: a message of its own
    {"Error: file (", ") for getting file size is not a regular file"},
    {"Error: fail to open file (", ") for getting file size"},
    {"Error: fail to seek file (", ") for getting file size"},
    {"Error: fail to get position of file (", ") for getting file size"},
    {"Error: file (", ") is too large for getting file size"},
};
static_assert(sizeof FILE_SZ_MSG / sizeof FILE_SZ_MSG[0] == FILE_SZ_TOO_LARGE + 1U, "one message per step");

void vPrintFileSzFail(const char *path, const FileSzResult *res)
{
    if (res->step == FILE_SZ_NO_NAME) {
        std::puts("Error: No file name for getting file size");
    } else if (res->step == FILE_SZ_TOO_LARGE) {
        // The size itself is told, since the caller can only say that it failed.
        std::printf("%s%s%s (%llu bytes, 4 GiB or more)\n", FILE_SZ_MSG[res->step].before, path,
                    FILE_SZ_MSG[res->step].after, static_cast<unsigned long long>(res->found_size));
    } else if (res->step != FILE_SZ_OK) {
        std::printf("%s%s%s\n", FILE_SZ_MSG[res->step].before, path, FILE_SZ_MSG[res->step].after);
    }
    if (res->b_close_failed) {
        std::printf("Error: fail to close file (%s) for getting file size\n", path);
    }
}

}  // namespace

std::uint32_t ui4GetFileSz(const char *path)
{
    FileSzResult res;
    vQueryFileSz(path, &res);
    vPrintFileSzFail(path, &res);
    return res.size;
}

namespace {

const char *const BOOT_FIELD_NAMES[] = {"kernel_size", "kernel_addr", "ramdisk_size", "ramdisk_addr",
                                        "second_size", "second_addr", "tags_addr",    "page_size"};
const char *const DTBO_FIELD_NAMES[] = {"total_size",        "header_size", "dt_entry_size", "dt_entry_count",
                                        "dt_entries_offset", "page_size",   "version"};
static_assert(sizeof BOOT_FIELD_NAMES / sizeof BOOT_FIELD_NAMES[0] <= IMG_HDR_FIELDS_MAX &&
                  sizeof DTBO_FIELD_NAMES / sizeof DTBO_FIELD_NAMES[0] <= IMG_HDR_FIELDS_MAX,
              "every kind's header fields fit the record");

constexpr std::uint32_t BOOT_FIELDS_OFF = 8U;      // the eight little-endian fields follow the magic
constexpr std::uint32_t BOOT_PAGE_SIZE_OFF = 36U;
constexpr std::uint32_t DTBO_FIELDS_OFF = 4U;      // the seven big-endian fields follow the magic
constexpr std::uint8_t DTBO_MAGIC[4] = {0xD7U, 0xB7U, 0xABU, 0x1EU};

// Stop the probe at step with its result code; returns the code.
std::int32_t iProbeStop(ImgProbe *rec, ImgProbeStep step, std::int32_t code)
{
    rec->fail_step = step;
    rec->code = code;
    return code;
}

void vTakeFields(ImgProbe *rec, const char *const *names, std::uint32_t count, const std::uint8_t *at,
                 std::uint32_t (*load)(const std::uint8_t *))
{
    for (std::uint32_t i = 0U; i < count; i++) {
        rec->fields[i] = {names[i], load(at + 4U * i)};
    }
    rec->field_count = count;
}

std::uint32_t ui4LoadLe32(const std::uint8_t *p) { return load_le32(p); }
std::uint32_t ui4LoadBe32(const std::uint8_t *p) { return load_be32(p); }

// Tell the kind from the probe bytes and take its header fields; the image
// size, where the header gives it, and the alignment.
void vRecogniseImg(const std::uint8_t *probe, ImgProbe *rec, bool *b_file_sz)
{
    rec->align_sz = RAW_ALIGN_SZ;
    *b_file_sz = false;
    if (std::memcmp(probe, "ANDROID", 7U) == 0) {
        rec->kind = IMG_KIND_ANDROID_BOOT;
        vTakeFields(rec, BOOT_FIELD_NAMES, 8U, probe + BOOT_FIELDS_OFF, ui4LoadLe32);
        std::memcpy(rec->boot_magic, probe, 8U);
        rec->boot_magic[8] = '\0';
        rec->align_sz = ui4GetLe32(probe + BOOT_PAGE_SIZE_OFF);
        *b_file_sz = true;
    } else if (std::memcmp(probe, DTBO_MAGIC, sizeof DTBO_MAGIC) == 0) {
        rec->kind = IMG_KIND_ANDROID_DTBO;
        vTakeFields(rec, DTBO_FIELD_NAMES, 7U, probe + DTBO_FIELDS_OFF, ui4LoadBe32);
        rec->img_sz = rec->fields[0].value;
        rec->align_sz = DTBO_ALIGN_SZ;
    } else if (ui4GetLe32(probe) == LOADER_MAGIC) {
        rec->kind = IMG_KIND_RAW_LOADER;
        rec->loader_data_sz = ui4GetLe32(probe + 4U);
    } else {
        rec->kind = IMG_KIND_RAW;
        *b_file_sz = true;
    }
}

// Size and alignment of a recognised image; 0 or the code of the step that
// stops it.
std::int32_t iSizeImg(const char *path, ImgProbe *rec, bool b_file_sz)
{
    if (rec->kind == IMG_KIND_RAW_LOADER) {
        if (rec->loader_data_sz > 0xFFFFFFFFU - IMG_LOADER_HDR_SZ) {
            // data size + 512 would wrap to a tiny image and sign a truncated prefix.
            return iProbeStop(rec, IMG_STEP_LOADER_SIZE, -8);
        }
        rec->img_sz = rec->loader_data_sz + IMG_LOADER_HDR_SZ;
    }
    if (b_file_sz) {
        vQueryFileSz(path, &rec->file_sz);
        rec->img_sz = rec->file_sz.size;
        if (rec->img_sz == 0U) {
            return iProbeStop(rec, IMG_STEP_FILE_SIZE, -8);
        }
    }
    if (rec->align_sz == 0U) {
        return iProbeStop(rec, IMG_STEP_ALIGN_ZERO, -7);
    }
    if (rec->img_sz > 0xFFFFFFFFU - (rec->align_sz - 1U)) {
        return iProbeStop(rec, IMG_STEP_ALIGN_WRAP, -8);
    }
    return 0;
}

// The probe into a buffer of IMG_PROBE_SZ bytes the caller provides.
std::int32_t iProbeImgInto(const char *path, std::uint8_t *probe, ImgProbe *rec)
{
    std::memset(rec, 0, sizeof *rec);
    if (path == nullptr) {
        return iProbeStop(rec, IMG_STEP_NO_NAME, -2);
    }
    std::FILE *fp = std::fopen(path, "rb");
    if (fp == nullptr) {
        return iProbeStop(rec, IMG_STEP_OPEN, -5);
    }
    const bool b_read = std::fread(probe, 1U, IMG_PROBE_SZ, fp) == IMG_PROBE_SZ;
    std::fclose(fp);
    if (!b_read) {
        return iProbeStop(rec, IMG_STEP_READ, -6);
    }
    bool b_file_sz = false;
    vRecogniseImg(probe, rec, &b_file_sz);
    return iSizeImg(path, rec, b_file_sz);
}

void vPrintFields(const ImgProbe *rec)
{
    for (std::uint32_t i = 0U; i < rec->field_count; i++) {
        std::printf("%s = 0x%x\n", rec->fields[i].name, rec->fields[i].value);
    }
}

void vPrintKind(const ImgProbe *rec)
{
    switch (rec->kind) {
    case IMG_KIND_NONE:
        break;
    case IMG_KIND_ANDROID_BOOT:
        std::puts("is bootimg format...");
        std::puts(EQ_LINE);
        vPrintFields(rec);
        std::printf("magic = %s\n", rec->boot_magic);
        std::puts(EQ_LINE);
        break;
    case IMG_KIND_ANDROID_DTBO:
        std::puts("is dtboimg format...");
        std::puts(EQ_LINE);
        vPrintFields(rec);
        std::puts(EQ_LINE);
        break;
    case IMG_KIND_RAW_LOADER:
        std::puts("Raw format with mkimage hdr...");
        break;
    case IMG_KIND_RAW:
        std::puts("Raw format without mkimage hdr...");
        break;
    }
}

// The steps whose message is a fixed text, line end included where the
// intake gives one, indexed by ImgProbeStep; null where the message shows a
// value.
constexpr const char *FIXED_STEP_MSG[] = {
    nullptr,
    "Error: file name is NULL!n",
    nullptr,
    "read image fail...\n",
    nullptr,
    nullptr,
    "Error: alignment (page_size) of kivo image is 0\n",
    nullptr,
};
static_assert(sizeof FIXED_STEP_MSG / sizeof FIXED_STEP_MSG[0] == IMG_STEP_ALIGN_WRAP + 1U, "one entry per step");

void vPrintProbeFail(const char *path, const ImgProbe *rec)
{
    const ImgProbeStep step = rec->fail_step;
    if (FIXED_STEP_MSG[step] != nullptr) {
        std::fputs(FIXED_STEP_MSG[step], stdout);
    } else if (step == IMG_STEP_OPEN) {
        std::printf("file open failed...%s\n", path);
    } else if (step == IMG_STEP_LOADER_SIZE) {
        std::printf("Error: data size (0x%x) of mkimage hdr is out of range\n", rec->loader_data_sz);
    } else if (step == IMG_STEP_FILE_SIZE) {
        vPrintFileSzFail(path, &rec->file_sz);
        std::printf("Error: size of kivo image binary file (%s) is unknown\n", path);
    } else if (step == IMG_STEP_ALIGN_WRAP) {
        std::printf("Error: image size (0x%x) cannot be aligned to 0x%x in 32 bits\n", rec->img_sz, rec->align_sz);
    }
}

}  // namespace

std::int32_t iProbeImg(const char *path, ImgProbe *rec)
{
    std::uint8_t probe[IMG_PROBE_SZ];
    return iProbeImgInto(path, probe, rec);
}

std::int32_t get_img_info(const char *path, std::uint32_t *img_sz, std::uint32_t *align_sz)
{
    std::uint8_t *probe = static_cast<std::uint8_t *>(std::malloc(IMG_PROBE_SZ));
    if (probe == nullptr) {
        std::puts("Error: memory allocation fail!");
        return -1;
    }
    std::int32_t i4_ret = 0;
    if (path != nullptr && img_sz == nullptr) {
        std::printf("Error: img_sz is NULL!n");
        i4_ret = -3;
    } else if (path != nullptr && align_sz == nullptr) {
        std::printf("Error: align_sz is NULL!n");
        i4_ret = -4;
    } else {
        ImgProbe rec;
        i4_ret = iProbeImgInto(path, probe, &rec);
        vPrintKind(&rec);
        vPrintProbeFail(path, &rec);
        if (i4_ret == 0) {
            *img_sz = rec.img_sz;
            *align_sz = rec.align_sz;
        }
    }
    std::free(probe);
    return i4_ret;
}
