// kivoimg info: what the intake and the header reader see in a file, as text or JSON.

#include "kivoimg/kivoimg_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/sha256.h"
#include "kivoimg/kivoimg_image.h"
#include "kivoimg/kivoimg_io.h"
#include "kivoimg/kivoimg_spki.h"
#include "kivoimg/kivoimg_util.h"
#include "kivoimg/kivoimg_verify.h"
#include "prot/KivoImgProt.h"

namespace {

// One reported value: a number or a text, with what it means.
struct Field {
    std::string name;
    // Selects which of num and text is printed; the other one keeps its empty default.
    bool is_num;
    std::uint64_t num;
    std::string text;
    std::string note;
};

struct Section {
    std::string name;   // empty for the top level
    std::vector<Field> fields;
};

void vNum(Section *s, const std::string &name, std::uint64_t v, const std::string &note = "")
{
    s->fields.push_back({name, true, v, "", note});
}

void vText(Section *s, const std::string &name, const std::string &v, const std::string &note = "")
{
    s->fields.push_back({name, false, 0U, v, note});
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not begin one (RFC 3629: no overlong forms, no surrogates, nothing
// beyond U+10FFFF).
std::size_t uUtf8SeqLen(const std::string &s, std::size_t i)
{
    // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
    // negative.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0U;
    // Bounds for the second byte only. Some lead bytes narrow them below, and later bytes always
    // use 0x80 to 0xBF.
    unsigned char lo = 0x80U;
    unsigned char hi = 0xBFU;
    if (c < 0x80U) {
        // Starts at 0xC2 because 0xC0 and 0xC1 could only encode values that fit in one byte.
        return 1U;
    } else if (c >= 0xC2U && c <= 0xDFU) {
        len = 2U;
    } else if (c >= 0xE0U && c <= 0xEFU) {
        len = 3U;
        // After 0xE0 a second byte below 0xA0 would be overlong, as E0 A0 80 is already U+0800,
        // the first value needing three bytes.
        lo = (c == 0xE0U) ? 0xA0U : 0x80U;
        // ED 9F BF is U+D7FF, the last value before the surrogates, so 0xED stops at 0x9F.
        hi = (c == 0xEDU) ? 0x9FU : 0xBFU;
    } else if (c >= 0xF0U && c <= 0xF4U) {
        len = 4U;
        // F0 90 80 80 is U+10000, the first value that needs four bytes.
        lo = (c == 0xF0U) ? 0x90U : 0x80U;
        // F4 8F BF BF is U+10FFFF, the highest code point.
        hi = (c == 0xF4U) ? 0x8FU : 0xBFU;
    } else {
        return 0U;
    }
    // A sequence cut off by the end of the string counts as malformed, which also keeps the loop
    // below inside s.
    if (i + len > s.size()) {
        return 0U;
    }
    for (std::size_t k = 1U; k < len; k++) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if (cc < ((k == 1U) ? lo : 0x80U) || cc > ((k == 1U) ? hi : 0xBFU)) {
            return 0U;
        }
    }
    return len;
}

// A JSON string: valid UTF-8 whatever bytes s holds (a file name may hold
// any), each byte that begins no well-formed sequence replaced by U+FFFD.
std::string sJson(const std::string &s)
{
    std::string o = "\"";
    for (std::size_t i = 0U; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t len = uUtf8SeqLen(s, i);
        // Only one byte is skipped, so scanning resumes at the very next one. For E2 82 41, E2 and
        // 82 each become a replacement and 41 is kept as "A".
        if (len == 0U) {
            o += "\\ufffd";
            i++;
            continue;
        }
        if (c == '"' || c == '\\') {
            o += '\\';
            o += s[i];
        } else if (c < 0x20U) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            // Copies the whole sequence at once, so a multibyte character is never split.
            o.append(s, i, len);
        }
        i += len;
    }
    return o + "\"";
}

// A field without a note becomes "name":value. With a note it becomes an object, such as
// "alignment":{"value":2048,"meaning":"..."}, so a reader of the JSON sees a different shape when
// a note is added.
std::string sFieldJson(const Field &f)
{
    std::string v = f.is_num ? std::to_string(f.num) : sJson(f.text);
    if (f.note.empty()) {
        return sJson(f.name) + ":" + v;
    }
    return sJson(f.name) + ":{\"value\":" + v + ",\"meaning\":" + sJson(f.note) + "}";
}

// Builds the whole object in memory and prints it as one line.
void vPrintJson(const std::vector<Section> &secs)
{
    std::string o = "{";
    bool first = true;
    for (const Section &s : secs) {
        std::string body;
        for (std::size_t i = 0U; i < s.fields.size(); i++) {
            body += (i != 0U ? "," : "") + sFieldJson(s.fields[i]);
        }
        // The unnamed section's fields go straight into the outer object, while a named section
        // becomes a nested object under its name.
        if (s.name.empty()) {
            o += (first ? "" : ",") + body;
        } else {
            o += (first ? "" : ",") + sJson(s.name) + ":{" + body + "}";
        }
        first = false;
    }
    std::printf("%s}\n", o.c_str());
}

void vPrintText(const std::vector<Section> &secs)
{
    for (const Section &s : secs) {
        // Fields of a named section are indented under its heading; those of the top level are
        // not.
        const char *indent = s.name.empty() ? "" : "  ";
        if (!s.name.empty()) {
            std::printf("%s:\n", s.name.c_str());
        }
        for (const Field &f : s.fields) {
            std::string v = f.is_num ? std::to_string(f.num) : f.text;
            std::printf("%s%s: %s%s%s%s\n", indent, f.name.c_str(), v.c_str(), f.note.empty() ? "" : " (",
                        f.note.c_str(), f.note.empty() ? "" : ")");
        }
    }
}

// The header fields the intake read, from its record: numbers, and a boot
// header's magic as text up to its first line end.
void vIntakeFields(const ImgProbe *rec, Section *s)
{
    for (std::uint32_t i = 0U; i < rec->field_count; i++) {
        vNum(s, rec->fields[i].name, rec->fields[i].value);
    }
    if (rec->kind == IMG_KIND_ANDROID_BOOT) {
        const std::string magic = rec->boot_magic;
        // Without a line end, find returns npos and substr keeps the whole text.
        vText(s, "magic", magic.substr(0, magic.find('\n')));
    }
}

// True for n of 0 as well.
bool bAllZero(const std::uint8_t *p, std::size_t n)
{
    for (std::size_t i = 0U; i < n; i++) {
        if (p[i] != 0U) {
            return false;
        }
    }
    return true;
}

// The first 576 bytes of the file, when they begin with the header magic.
bool bReadProtHdr(const char *path, ImgProtHdr *hdr)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t got = 0U;
    const bool b_read = bReadAll(fd, hdr, sizeof *hdr, &got);
    close(fd);
    // A file shorter than the header gives a short count and so false. iKivoInfo takes false as
    // "no such header" and leaves the section out without an error.
    return b_read && got == sizeof *hdr && std::memcmp(hdr->magic, "EET ORV ", sizeof hdr->magic) == 0;
}

// Reports what the header claims and compares its sizes with the real file size; a mismatch is
// shown as a value and does not change the exit status.
void vProtHdrSection(const ImgProtHdr *h, std::uint64_t file_sz, Section *s)
{
    char ver[8];
    std::snprintf(ver, sizeof ver, "0x%02x%02x", h->img_ver[0], h->img_ver[1]);
    const std::uint32_t hdr_sz = ui4GetLe32(h->hdr_sz);
    const std::uint32_t img_sz = ui4GetLe32(h->img_sz);
    const std::uint32_t prot_sz = ui4GetLe32(h->prot_img_sz);
    vText(s, "magic", "EET ORV ", "header magic");
    vNum(s, "hdr_sz", hdr_sz, hdr_sz == KIVO_IMG_HDR_SZ ? "header size" : "header size, expected 576");
    // Only the value 1 reads as on here, whereas enc_on and sig_on count any nonzero value as set.
    vNum(s, "prot_on", h->prot_on, h->prot_on == 1U ? "protection on" : "protection off");
    vNum(s, "enc_on", h->enc_on, h->enc_on == 0U ? "not encrypted" : "encrypted");
    vNum(s, "sig_on", h->sig_on, h->sig_on == 0U ? "not signed" : "signed");
    vText(s, "img_ver", ver, "image version");
    vNum(s, "img_sz", img_sz, "padded image size");
    vNum(s, "prot_img_sz", prot_sz, "protected image size");
    // Long byte fields are reduced to whether they hold anything, not dumped.
    vText(s, "dec_param", bAllZero(h->dec_param, sizeof h->dec_param) ? "zero" : "not zero", "decryption parameter");
    vText(s, "img_sig", bAllZero(h->img_sig, sizeof h->img_sig) ? "zero" : "not zero", "signature field");
    const bool b_rsv = bAllZero(h->rsv0, sizeof h->rsv0) && bAllZero(h->rsv1, sizeof h->rsv1) &&
                       bAllZero(h->rsv2, sizeof h->rsv2);
    vText(s, "reserved", b_rsv ? "zero" : "not zero", "reserved bytes");
    // Widened before adding, so a prot_sz near the 32-bit limit cannot wrap. With 1048576 the sum
    // is 576 + 1048576 = 1049152.
    const std::uint64_t want = static_cast<std::uint64_t>(KIVO_IMG_HDR_SZ) + prot_sz;
    // All three must hold: the expected header size, equal image sizes, and a file that ends
    // exactly where the protected image does.
    const bool b_agree = hdr_sz == KIVO_IMG_HDR_SZ && img_sz == prot_sz && want == file_sz;
    vText(s, "sizes_agree", b_agree ? "yes" : "no",
          "header " + std::to_string(KIVO_IMG_HDR_SZ) + " + protected image " + std::to_string(prot_sz) + " = " +
              std::to_string(want) + " bytes, file " + std::to_string(file_sz) + " bytes" +
              (img_sz == prot_sz ? "" : ", img_sz differs from prot_img_sz"));
}

// With a key: FILE as a signed image. KIVOIMG_OK or KIVOIMG_INVALID into
// the section, KIVOIMG_ERROR after a message.
int iSignedSection(const char *path, const std::uint8_t *auth_param_n, Section *s)
{
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    std::uint8_t sig[KIVO_RSA_BYTES];
    if (iKivoHashSignedFile(path, digest, sig) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::string reason;
    const int i_ret = iKivoCheckSig(sig, digest, auth_param_n, &reason);
    if (i_ret == KIVOIMG_OK) {
        // Only the two verdicts add a field. Any other status is passed to the caller with the
        // section still empty.
        vText(s, "result", "OK", "the last 256 bytes sign the bytes before them");
    } else if (i_ret == KIVOIMG_INVALID) {
        vText(s, "result", "does not verify", reason);
    }
    return i_ret;
}

}  // namespace

// Collects all sections first and prints once at the end. The result is KIVOIMG_OK,
// KIVOIMG_INVALID when a key was given and the signature does not verify, or KIVOIMG_ERROR.
int iKivoInfo(const char *path, bool json, const std::uint8_t *auth_param_n)
{
    std::uint64_t file_sz = 0U;
    if (iCheckInputFile(path, "an image", &file_sz) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // Starts with the one unnamed section that holds the top-level fields; named sections are
    // appended behind it.
    std::vector<Section> secs(1);
    vText(&secs[0], "file", path);
    vNum(&secs[0], "file_size", file_sz);
    if (auth_param_n != nullptr) {
        // The key line of the other subcommands; a plain digest in JSON.
        if (json) {
            vText(&secs[0], "fingerprint", sKivoFingerprintHex(auth_param_n));
        } else {
            vText(&secs[0], "key", "sha256:" + sKivoFingerprintHex(auth_param_n));
        }
    }

    KivoImg img;
    int i_ret = iKivoLoadImg(path, &img);
    if (i_ret != KIVOIMG_OK) {
        // The refusal text may be empty, for example when the capture could not begin, and the
        // field then has no note.
        vText(&secs[0], "intake", "refused", img.refusal);
        // JSON callers still get an object on refusal. In text mode the message already printed is
        // all there is.
        if (json) {
            vPrintJson(secs);
        }
        return KIVOIMG_ERROR;
    }
    vText(&secs[0], "kind", img.kind, img.kind_text);
    vNum(&secs[0], "image_size", img.img_sz, "bytes of the file that make up the image");
    vNum(&secs[0], "alignment", img.align_sz);
    vNum(&secs[0], "padded_size", img.padded_sz, "what is signed or protected");
    if (img.probe.kind == IMG_KIND_RAW_LOADER) {
        vNum(&secs[0], "loader_data_size", img.img_sz - IMG_LOADER_HDR_SZ, "bytes after the 512-byte loader header");
    }
    // Releases only the image buffer; the recorded values stay usable, and the later checks open
    // the file again by path.
    vKivoFreeImg(&img);

    Section fields = {"header_fields", {}};
    vIntakeFields(&img.probe, &fields);
    if (!fields.fields.empty()) {
        secs.push_back(fields);
    }
    ImgProtHdr hdr;
    if (bReadProtHdr(path, &hdr)) {
        Section ph = {"protected_header", {}};
        vProtHdrSection(&hdr, file_sz, &ph);
        secs.push_back(ph);
    }
    if (auth_param_n != nullptr) {
        Section sg = {"signature", {}};
        // Replaces the intake's status, so the signature verdict becomes the return value.
        i_ret = iSignedSection(path, auth_param_n, &sg);
        // KIVOIMG_INVALID is not caught here, because a signature that does not verify is still a
        // finding to report. An error returns before anything has been printed to the report.
        if (i_ret == KIVOIMG_ERROR) {
            return i_ret;
        }
        secs.push_back(sg);
    }
    if (json) {
        vPrintJson(secs);
    } else {
        vPrintText(secs);
    }
    return i_ret;
}
