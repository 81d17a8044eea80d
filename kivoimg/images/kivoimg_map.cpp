// The map of an image file: its form, its regions and its payload, read in pieces.

#include "kivoimg/images/kivoimg_map.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_hash.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "prot/KivoImgProt.h"

namespace {

constexpr std::size_t PAYLOAD_CHUNK = 1U << 20U;
constexpr char PROT_MAGIC[] = "EET ORV ";

// A boot header's size fields, by their place among its eight.
constexpr std::uint32_t BOOT_KERNEL_SIZE = 0U;
constexpr std::uint32_t BOOT_RAMDISK_SIZE = 2U;
constexpr std::uint32_t BOOT_SECOND_SIZE = 4U;
// A boot header's version and, from version 1 and 2 on, the sizes of the
// recovery DTBO and the DTB parts (little-endian, at these offsets).
constexpr std::uint32_t BOOT_VERSION_OFF = 40U;
constexpr std::uint32_t BOOT_RECOVERY_DTBO_SIZE_OFF = 1632U;
constexpr std::uint32_t BOOT_DTB_SIZE_OFF = 1648U;
constexpr std::uint32_t BOOT_V2_HDR_END = 1652U;
// A DTBO header's fields, by their place among its seven.
constexpr std::uint32_t DTBO_HEADER_SIZE = 1U;
constexpr std::uint32_t DTBO_ENTRY_SIZE = 2U;
constexpr std::uint32_t DTBO_ENTRY_COUNT = 3U;
constexpr std::uint32_t DTBO_ENTRIES_OFFSET = 4U;

std::uint64_t uRoundUp(std::uint64_t v, std::uint64_t align)
{
    return (align == 0U) ? v : (v + align - 1U) / align * align;
}

std::uint64_t uField(const ImgProbe *p, std::uint32_t i)
{
    return (i < p->field_count) ? p->fields[i].value : 0U;
}

struct ProtHdrPart {
    const char *name;
    std::uint32_t offset;
    std::uint32_t size;
};

// The option-0 header, field by field (its record's layout).
constexpr ProtHdrPart PROT_HDR_PARTS[] = {
    {"magic", 0U, 8U},        {"hdr_sz", 8U, 4U},        {"prot_on", 12U, 1U},    {"enc_on", 13U, 1U},
    {"sig_on", 14U, 1U},      {"img_ver", 15U, 2U},      {"reserved", 17U, 3U},   {"img_sz", 20U, 4U},
    {"prot_img_sz", 24U, 4U}, {"dec_param", 28U, 32U},   {"reserved", 60U, 256U}, {"img_sig", 316U, 256U},
    {"reserved", 572U, 4U},
};

void vAdd(std::vector<KivoRegion> *out, const std::string &name, std::uint64_t off, std::uint64_t size,
          const std::string &note = "")
{
    if (size > 0U) {
        out->push_back({name, off, size, note});
    }
}

// An Android boot image's parts, each starting on a page; what follows the
// last part up to end (its page's tail included) is listed as the rest.
std::uint64_t uBootParts(const KivoShape *s, std::uint64_t end, std::vector<KivoRegion> *out)
{
    const std::uint64_t page = s->probe.align_sz;
    vAdd(out, "boot header", 0U, std::min<std::uint64_t>(page, end), "one page");
    std::uint64_t at = page;
    std::uint64_t last_end = std::min<std::uint64_t>(page, end);
    const struct {
        const char *name;
        std::uint64_t size;
    } parts[] = {{"kernel", uField(&s->probe, BOOT_KERNEL_SIZE)},
                 {"ramdisk", uField(&s->probe, BOOT_RAMDISK_SIZE)},
                 {"second", uField(&s->probe, BOOT_SECOND_SIZE)},
                 {"recovery dtbo", s->boot_recovery_dtbo_size},
                 {"dtb", s->boot_dtb_size}};
    for (const auto &part : parts) {
        const std::uint64_t size = part.size;
        vAdd(out, part.name, at, size, (at + size > end) ? "runs past the end of the image" : "");
        if (size > 0U) {
            last_end = at + size;
        }
        at = uRoundUp(at + size, page);
    }
    return std::min(last_end, end);
}

std::uint64_t uDtboParts(const KivoShape *s, std::uint64_t end, std::vector<KivoRegion> *out)
{
    const std::uint64_t hdr = uField(&s->probe, DTBO_HEADER_SIZE);
    const std::uint64_t entries_off = uField(&s->probe, DTBO_ENTRIES_OFFSET);
    const std::uint64_t entries = uField(&s->probe, DTBO_ENTRY_SIZE) * uField(&s->probe, DTBO_ENTRY_COUNT);
    vAdd(out, "dtbo header", 0U, std::min(hdr, end));
    if (entries_off >= hdr && entries_off + entries <= end) {
        vAdd(out, "dt entries", entries_off, entries,
             std::to_string(uField(&s->probe, DTBO_ENTRY_COUNT)) + " entries");
        return entries_off + entries;
    }
    return std::min(hdr, end);
}

// A boot header's version and the part sizes versions 1 and 2 add, from the
// first bytes of the file (got of them).
void vBootVersionParts(const std::uint8_t *first, std::size_t got, KivoShape *s)
{
    if (got < BOOT_V2_HDR_END) {
        return;
    }
    s->boot_version = ui4GetLe32(first + BOOT_VERSION_OFF);
    if (s->boot_version == 1U || s->boot_version == 2U) {
        s->boot_recovery_dtbo_size = ui4GetLe32(first + BOOT_RECOVERY_DTBO_SIZE_OFF);
    }
    if (s->boot_version == 2U) {
        s->boot_dtb_size = ui4GetLe32(first + BOOT_DTB_SIZE_OFF);
    }
}

// The image's own parts, up to end (the image's length); returns where they stop.
std::uint64_t uImageParts(const KivoShape *s, std::uint64_t end, std::vector<KivoRegion> *out)
{
    switch (s->probe.kind) {
    case IMG_KIND_ANDROID_BOOT:
        return uBootParts(s, end, out);
    case IMG_KIND_ANDROID_DTBO:
        return uDtboParts(s, end, out);
    case IMG_KIND_RAW_LOADER:
        vAdd(out, "loader header", 0U, std::min<std::uint64_t>(IMG_LOADER_HDR_SZ, end));
        vAdd(out, "loader data", IMG_LOADER_HDR_SZ, end - std::min<std::uint64_t>(IMG_LOADER_HDR_SZ, end));
        return end;
    case IMG_KIND_RAW:
    case IMG_KIND_NONE:
        break;
    }
    return 0U;
}

void vProtHdrRegions(const KivoShape *s, std::vector<KivoRegion> *out)
{
    for (const ProtHdrPart &p : PROT_HDR_PARTS) {
        vAdd(out, std::string("header ") + p.name, p.offset, p.size);
    }
    vAdd(out, "protected image", KIVO_IMG_HDR_SZ, s->payload_file,
         (s->payload_file < s->prot_img_sz) ? "shorter than the header says" : "the padded image");
}

}  // namespace

std::uint64_t uKivoPaddedSizeOf(const ImgProbe *probe, std::uint64_t len)
{
    const bool b_file_sz = probe->kind == IMG_KIND_ANDROID_BOOT || probe->kind == IMG_KIND_RAW;
    return uRoundUp(b_file_sz ? len : probe->img_sz, probe->align_sz);
}

bool bKivoLooksSigned(const ImgProbe *probe, std::uint64_t file_sz)
{
    if (file_sz < static_cast<std::uint64_t>(IMG_PROBE_SZ) + KIVO_RSA_BYTES || probe->align_sz == 0U) {
        return false;
    }
    const std::uint64_t first = file_sz - KIVO_RSA_BYTES;
    return uKivoPaddedSizeOf(probe, first) == first;
}

bool bKivoIsProtHdr(const std::uint8_t *first, std::size_t len)
{
    return len >= KIVO_IMG_HDR_SZ && std::memcmp(first, PROT_MAGIC, sizeof PROT_MAGIC - 1U) == 0 &&
           ui4GetLe32(first + offsetof(ImgProtHdr, hdr_sz)) == KIVO_IMG_HDR_SZ;
}

KivoExit iKivoReadShape(const char *path, KivoTailCheck tail, KivoShape *shape)
{
    std::memset(shape, 0, sizeof *shape);
    if (iCheckInputFile(path, "an image", &shape->file_sz) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::uint8_t first[BOOT_V2_HDR_END];
    static_assert(sizeof first >= KIVO_IMG_HDR_SZ, "the first bytes hold an option-0 header");
    std::size_t got = 0U;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const bool b_read = fd >= 0 && bReadAll(fd, first, sizeof first, &got);
    if (fd >= 0) {
        close(fd);
    }
    if (!b_read) {
        vKivoErr("%s: cannot read it: %s", path, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    if (bKivoIsProtHdr(first, got)) {
        shape->form = KIVO_FORM_OPTION0;
        shape->prot_img_sz = ui4GetLe32(first + offsetof(ImgProtHdr, prot_img_sz));
        shape->payload_off = KIVO_IMG_HDR_SZ;
        shape->payload_file = std::min<std::uint64_t>(shape->prot_img_sz, shape->file_sz - KIVO_IMG_HDR_SZ);
        shape->image_len = shape->payload_file;
        return KIVOIMG_OK;
    }
    if (!bCoreOk(tCoreCode(iProbeImg(path, &shape->probe)))) {
        vKivoErr("%s: image intake refuses it; kivoimg info %s says why", path, path);
        return KIVOIMG_ERROR;
    }
    if (shape->probe.kind == IMG_KIND_ANDROID_BOOT) {
        vBootVersionParts(first, got, shape);
    }
    const bool b_signed = (tail == KIVO_TAIL_VALID) ||
                          (tail == KIVO_TAIL_UNCHECKED && bKivoLooksSigned(&shape->probe, shape->file_sz));
    if (b_signed) {
        shape->form = (tail == KIVO_TAIL_VALID) ? KIVO_FORM_SIGNED : KIVO_FORM_MAYBE_SIGNED;
        shape->payload_file = shape->file_sz - KIVO_RSA_BYTES;
        const bool b_file_sz = shape->probe.kind == IMG_KIND_ANDROID_BOOT || shape->probe.kind == IMG_KIND_RAW;
        shape->image_len = b_file_sz ? shape->payload_file : std::min<std::uint64_t>(shape->probe.img_sz,
                                                                                     shape->payload_file);
        return KIVOIMG_OK;
    }
    shape->form = KIVO_FORM_INPUT;
    shape->payload_file = shape->probe.img_sz;
    shape->payload_zeros = uKivoPaddedSizeOf(&shape->probe, shape->probe.img_sz) - shape->probe.img_sz;
    shape->image_len = shape->probe.img_sz;
    return KIVOIMG_OK;
}

std::vector<KivoRegion> tKivoRegions(const KivoShape *s)
{
    std::vector<KivoRegion> out;
    std::uint64_t end = 0U;
    if (s->form == KIVO_FORM_OPTION0) {
        vProtHdrRegions(s, &out);
        end = KIVO_IMG_HDR_SZ + s->payload_file;
    } else {
        const std::uint64_t parts_end = uImageParts(s, s->image_len, &out);
        const bool b_input = s->form == KIVO_FORM_INPUT;
        // A boot or raw image is the whole file it was signed from: once
        // signed, nothing tells its end from the zeros after it.
        const bool b_end_lost =
            !b_input && (s->probe.kind == IMG_KIND_ANDROID_BOOT || s->probe.kind == IMG_KIND_RAW);
        vAdd(&out, (parts_end == 0U) ? "image" : "rest of the image", parts_end, s->image_len - parts_end,
             b_end_lost ? "with its zero padding: a signed file does not say where the image ended" : "");
        vAdd(&out, "padding", s->image_len, s->payload_file + s->payload_zeros - s->image_len,
             b_input ? "zero bytes added when signing, not in the file" : "zero bytes");
        end = s->payload_file;
        if (!b_input) {
            vAdd(&out, "signature", end, KIVO_RSA_BYTES,
                 (s->form == KIVO_FORM_SIGNED) ? "verifies with the key given" : "may be one; give --key to check it");
            end += KIVO_RSA_BYTES;
        }
    }
    vAdd(&out, "not taken", end, (s->file_sz > end) ? s->file_sz - end : 0U,
         "bytes of the file that are not part of the image");
    return out;
}

const char *pKivoFormName(KivoForm form)
{
    switch (form) {
    case KIVO_FORM_INPUT:
        return "input";
    case KIVO_FORM_SIGNED:
        return "signed";
    case KIVO_FORM_MAYBE_SIGNED:
        return "maybe-signed";
    case KIVO_FORM_OPTION0:
        return "option-0";
    }
    return "unknown";
}

const char *pKivoFormText(KivoForm form)
{
    switch (form) {
    case KIVO_FORM_INPUT:
        return "an input: signing pads it and appends a signature";
    case KIVO_FORM_SIGNED:
        return "a signed output: the padded image and its 256-byte signature";
    case KIVO_FORM_MAYBE_SIGNED:
        return "may end with a 256-byte signature; give --key to check it";
    case KIVO_FORM_OPTION0:
        return "an option-0 output: the 576-byte header and the padded image";
    }
    return "unknown";
}

KivoJson tKivoRegionsJson(const std::vector<KivoRegion> &regions)
{
    KivoJson arr = KivoJson::array();
    for (const KivoRegion &r : regions) {
        KivoJson o;
        o["name"] = r.name;
        o["offset"] = r.offset;
        o["size"] = r.size;
        if (!r.note.empty()) {
            o["note"] = r.note;
        }
        arr.push_back(o);
    }
    return arr;
}

void vKivoPrintRegions(const std::vector<KivoRegion> &regions)
{
    std::printf("regions:\n  %-10s %-10s %-20s %s\n", "offset", "size", "region", "note");
    for (const KivoRegion &r : regions) {
        char off[24];
        char size[24];
        std::snprintf(off, sizeof off, "0x%llx", static_cast<unsigned long long>(r.offset));
        std::snprintf(size, sizeof size, "0x%llx", static_cast<unsigned long long>(r.size));
        std::printf("  %-10s %-10s %-20s %s\n", off, size, r.name.c_str(), r.note.c_str());
    }
}

KivoExit iKivoPayloadOpen(const char *path, const KivoShape *shape, KivoPayloadReader *r)
{
    r->left_file = shape->payload_file;
    r->left_zeros = shape->payload_zeros;
    r->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (r->fd < 0 || lseek(r->fd, static_cast<off_t>(shape->payload_off), SEEK_SET) < 0) {
        vKivoErr("%s: cannot read it: %s", path, std::strerror(errno));
        vKivoPayloadClose(r);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

KivoExit iKivoPayloadRead(KivoPayloadReader *r, const char *path, std::uint8_t *buf, std::size_t cap, std::size_t *got)
{
    // The file's bytes, then the zeros, in one piece: every read but the
    // last fills buf, so two readers stay in step.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(r->left_file, cap));
    std::size_t n = 0U;
    const bool b_read = bReadAll(r->fd, buf, want, &n);
    if (!b_read || n != want) {
        vKivoErr("%s: %s", path, b_read ? "changed while it was read" : std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    r->left_file -= want;
    const std::size_t zeros = static_cast<std::size_t>(std::min<std::uint64_t>(r->left_zeros, cap - want));
    std::memset(buf + want, 0, zeros);
    r->left_zeros -= zeros;
    *got = want + zeros;
    return KIVOIMG_OK;
}

void vKivoPayloadClose(KivoPayloadReader *r)
{
    if (r->fd >= 0) {
        close(r->fd);
    }
    r->fd = -1;
}

KivoExit iKivoPayloadDigest(const char *path, const KivoShape *shape, std::uint8_t *digest)
{
    KivoPayloadReader r;
    if (iKivoPayloadOpen(path, shape, &r) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::vector<std::uint8_t> buf(PAYLOAD_CHUNK);
    KivoHash h;
    vKivoHashBegin(&h);
    KivoExit i_ret = KIVOIMG_OK;
    std::size_t got = 1U;
    while (i_ret == KIVOIMG_OK && got > 0U) {
        i_ret = iKivoPayloadRead(&r, path, buf.data(), buf.size(), &got);
        if (i_ret == KIVOIMG_OK) {
            vKivoHashAdd(&h, buf.data(), got);
        }
    }
    if (!bKivoHashEnd(&h, digest) && i_ret == KIVOIMG_OK) {
        vKivoErr("%s: cannot hash its payload", path);
        i_ret = KIVOIMG_ERROR;
    }
    vKivoPayloadClose(&r);
    return i_ret;
}
