// kivoimg info: what the intake and the header reader see in a file, as text or JSON.

#include "kivoimg/images/kivoimg_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/sha256.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/images/kivoimg_image.h"
#include "kivoimg/images/kivoimg_map.h"
#include "kivoimg/images/kivoimg_verify.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "prot/KivoImgProt.h"

namespace {

// One reported value: as people read it (with what it means) and as the
// JSON document holds it (a plain number, text or truth value).
struct Field {
    std::string name;
    std::string text;
    std::string note;
    KivoJson value;
    bool in_text = true;   // false: the document's alone
    bool in_json = true;   // false: the text's alone
};

struct Section {
    std::string name;   // empty for the top level
    std::vector<Field> fields;
};

void vNum(Section *s, const std::string &name, std::uint64_t v, const std::string &note = "")
{
    s->fields.push_back({name, std::to_string(v), note, v});
}

void vText(Section *s, const std::string &name, const std::string &v, const std::string &note = "")
{
    s->fields.push_back({name, v, note, v});
}

// A number that people read in another form (a version in hexadecimal).
void vNumShown(Section *s, const std::string &name, std::uint64_t v, const std::string &shown, const std::string &note)
{
    s->fields.push_back({name, shown, note, v});
}

// A truth value, shown to people as one of two words.
void vFlag(Section *s, const std::string &name, bool v, const char *yes, const char *no, const std::string &note)
{
    s->fields.push_back({name, v ? yes : no, note, v});
}

// A member of the document only.
void vJsonOnly(Section *s, const std::string &name, const KivoJson &v)
{
    Field f = {name, "", "", v};
    f.in_text = false;
    s->fields.push_back(f);
}

KivoExit iPrintJson(const std::vector<Section> &secs, KivoJson doc)
{
    for (const Section &s : secs) {
        KivoJson obj;
        for (const Field &f : s.fields) {
            if (f.in_json) {
                obj[f.name] = f.value;
            }
        }
        if (s.name.empty()) {
            doc.update(obj);
        } else {
            doc[s.name] = obj;
        }
    }
    return iKivoJsonPrint(doc);
}

void vPrintText(const std::vector<Section> &secs)
{
    for (const Section &s : secs) {
        const char *indent = s.name.empty() ? "" : "  ";
        if (!s.name.empty()) {
            std::printf("%s:\n", s.name.c_str());
        }
        for (const Field &f : s.fields) {
            if (f.in_text) {
                std::printf("%s%s: %s%s%s%s\n", indent, f.name.c_str(), f.text.c_str(), f.note.empty() ? "" : " (",
                            f.note.c_str(), f.note.empty() ? "" : ")");
            }
        }
    }
}

// The header fields the intake read, from its record: numbers, and a boot
// header's magic as text up to its first line end.
void vIntakeFields(const ImgProbe *rec, Section *s)
{
    for (std::uint32_t i = 0U; i < rec->field_count; i++) {
        const std::string name = rec->fields[i].name;
        const bool b_addr = name.size() > 5U && name.compare(name.size() - 5U, 5U, "_addr") == 0;
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(rec->fields[i].value));
        vNumShown(s, name, rec->fields[i].value, b_addr ? hex : std::to_string(rec->fields[i].value), "");
    }
    if (rec->kind == IMG_KIND_ANDROID_BOOT) {
        const std::string magic = rec->boot_magic;
        vText(s, "magic", magic.substr(0, magic.find('\n')));
    }
}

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
    return b_read && got == sizeof *hdr && std::memcmp(hdr->magic, "EET ORV ", sizeof hdr->magic) == 0;
}

void vProtHdrSection(const ImgProtHdr *h, std::uint64_t file_sz, Section *s)
{
    char ver[8];
    std::snprintf(ver, sizeof ver, "0x%02x%02x", h->img_ver[0], h->img_ver[1]);
    const std::uint32_t hdr_sz = ui4GetLe32(h->hdr_sz);
    const std::uint32_t img_sz = ui4GetLe32(h->img_sz);
    const std::uint32_t prot_sz = ui4GetLe32(h->prot_img_sz);
    vText(s, "magic", "EET ORV ", "header magic");
    vNum(s, "hdr_sz", hdr_sz, hdr_sz == KIVO_IMG_HDR_SZ ? "header size" : "header size, expected 576");
    vNum(s, "prot_on", h->prot_on, h->prot_on == 1U ? "protection on" : "protection off");
    vNum(s, "enc_on", h->enc_on, h->enc_on == 0U ? "not encrypted" : "encrypted");
    vNum(s, "sig_on", h->sig_on, h->sig_on == 0U ? "not signed" : "signed");
    vNumShown(s, "img_ver", (static_cast<std::uint32_t>(h->img_ver[0]) << 8U) | h->img_ver[1], ver,
              "image version");
    vNum(s, "img_sz", img_sz, "padded image size");
    vNum(s, "prot_img_sz", prot_sz, "protected image size");
    vText(s, "dec_param", bAllZero(h->dec_param, sizeof h->dec_param) ? "zero" : "not zero", "decryption parameter");
    vText(s, "img_sig", bAllZero(h->img_sig, sizeof h->img_sig) ? "zero" : "not zero", "signature field");
    const bool b_rsv = bAllZero(h->rsv0, sizeof h->rsv0) && bAllZero(h->rsv1, sizeof h->rsv1) &&
                       bAllZero(h->rsv2, sizeof h->rsv2);
    vText(s, "reserved", b_rsv ? "zero" : "not zero", "reserved bytes");
    const std::uint64_t want = static_cast<std::uint64_t>(KIVO_IMG_HDR_SZ) + prot_sz;
    const bool b_agree = hdr_sz == KIVO_IMG_HDR_SZ && img_sz == prot_sz && want == file_sz;
    vFlag(s, "sizes_agree", b_agree, "yes", "no",
          "header " + std::to_string(KIVO_IMG_HDR_SZ) + " + protected image " + std::to_string(prot_sz) + " = " +
              std::to_string(want) + " bytes, file " + std::to_string(file_sz) + " bytes" +
              (img_sz == prot_sz ? "" : ", img_sz differs from prot_img_sz"));
}

// With a key: FILE as a signed image. KIVOIMG_OK or KIVOIMG_INVALID into
// the section, KIVOIMG_ERROR after a message.
KivoExit iSignedSection(const char *path, const std::uint8_t *auth_param_n, Section *s)
{
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    std::uint8_t sig[KIVO_RSA_BYTES];
    if (iKivoHashSignedFile(path, digest, sig) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::string reason;
    const KivoExit i_ret = iKivoCheckSig(sig, digest, auth_param_n, &reason);
    if (i_ret == KIVOIMG_OK) {
        vText(s, "result", "OK", "the last 256 bytes sign the bytes before them");
    } else if (i_ret == KIVOIMG_INVALID) {
        vText(s, "result", "does not verify", reason);
    }
    s->fields.back().in_json = false;
    vJsonOnly(s, "valid", i_ret == KIVOIMG_OK);
    if (i_ret == KIVOIMG_INVALID) {
        vJsonOnly(s, "reason", reason);
    }
    return i_ret;
}

}  // namespace

namespace {

// The key line of the other subcommands; a plain digest in JSON.
void vKeyField(Section *sec, const std::uint8_t *auth_param_n, bool json)
{
    if (json) {
        vText(sec, "fingerprint", sKivoFingerprintHex(auth_param_n));
    } else {
        vText(sec, "key", "sha256:" + sKivoFingerprintHex(auth_param_n));
    }
}

// A file the intake refuses: why, after what could be read of it (with
// --json in the error document).
KivoExit iRefused(std::vector<Section> *secs, const KivoImg *img, bool json)
{
    vText(&(*secs)[0], "intake", "refused");
    vJsonOnly(&(*secs)[0], "refusal", img->refusal);
    if (json) {
        iPrintJson(*secs, tKivoJsonError(KIVOIMG_ERROR));
    }
    return KIVOIMG_ERROR;
}

// The file's form (what wraps the padded image), the intake's figures, the
// payload and the map of its regions. signed_ret is the signature section's
// result when a key was given.
KivoExit iFormFields(const char *path, const std::uint8_t *auth_param_n, KivoExit signed_ret, const KivoImg *img,
                     Section *s, std::vector<KivoRegion> *regions)
{
    KivoShape shape;
    const KivoTailCheck tail = (auth_param_n == nullptr)
                                   ? KIVO_TAIL_UNCHECKED
                                   : (signed_ret == KIVOIMG_OK ? KIVO_TAIL_VALID : KIVO_TAIL_INVALID);
    std::uint8_t payload_digest[SHA256_DIGEST_BYTES];
    if (iKivoReadShape(path, tail, &shape) != KIVOIMG_OK ||
        iKivoPayloadDigest(path, &shape, payload_digest) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const bool b_input = shape.form == KIVO_FORM_INPUT;
    vText(s, "form", pKivoFormName(shape.form), pKivoFormText(shape.form));
    vText(s, "kind", img->kind, img->kind_text);
    vNum(s, "image_size", img->img_sz,
         b_input ? "bytes of the file that make up the image" : "bytes the intake would take if it were signed again");
    vNum(s, "alignment", img->align_sz);
    vNum(s, "padded_size", img->padded_sz,
         b_input ? "what is signed or protected" : "what would be signed if it were signed again");
    vNum(s, "payload_size", shape.payload_file + shape.payload_zeros,
         b_input ? "the padded image" : "the padded image it carries");
    vText(s, "payload_digest", sToHex(payload_digest, sizeof payload_digest), "SHA-256 of the payload");
    *regions = tKivoRegions(&shape);
    vJsonOnly(s, "regions", tKivoRegionsJson(*regions));
    if (img->probe.kind == IMG_KIND_RAW_LOADER) {
        vNum(s, "loader_data_size", img->img_sz - IMG_LOADER_HDR_SZ, "bytes after the 512-byte loader header");
    }
    return KIVOIMG_OK;
}

}  // namespace

KivoExit iKivoInfo(const char *path, bool json, const std::uint8_t *auth_param_n)
{
    std::uint64_t file_sz = 0U;
    if (iCheckInputFile(path, "an image", &file_sz) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::vector<Section> secs(1);
    vText(&secs[0], "file", path);
    vNum(&secs[0], "file_size", file_sz);
    if (auth_param_n != nullptr) {
        vKeyField(&secs[0], auth_param_n, json);
    }

    KivoImg img;
    KivoExit i_ret = iKivoStreamImg(path, &img, nullptr);
    if (i_ret != KIVOIMG_OK) {
        return iRefused(&secs, &img, json);
    }
    Section sg = {"signature", {}};
    if (auth_param_n != nullptr) {
        i_ret = iSignedSection(path, auth_param_n, &sg);
        if (i_ret == KIVOIMG_ERROR) {
            vKivoFreeImg(&img);
            return i_ret;
        }
    }
    std::vector<KivoRegion> regions;
    const KivoExit i_form = iFormFields(path, auth_param_n, i_ret, &img, &secs[0], &regions);
    vKivoFreeImg(&img);
    if (i_form != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }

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
        secs.push_back(sg);
    }
    if (json) {
        const KivoExit i_print = iPrintJson(secs, tKivoJsonDoc("info"));
        return (i_print != KIVOIMG_OK) ? i_print : i_ret;
    }
    vPrintText(secs);
    vKivoPrintRegions(regions);
    return i_ret;
}
