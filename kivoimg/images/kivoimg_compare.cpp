// kivoimg compare: two payloads read side by side in pieces, their digests, and what wraps them.

#include "kivoimg/images/kivoimg_compare.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_hash.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/images/kivoimg_verify.h"
#include "prot/KivoImgProt.h"

namespace {

constexpr std::size_t COMPARE_CHUNK = 1U << 20U;

// The bytes that wrap a payload: a signature, or the option-0 header.
std::size_t uWrapBytes(const KivoShape *s)
{
    switch (s->form) {
    case KIVO_FORM_SIGNED:
    case KIVO_FORM_MAYBE_SIGNED:
        return KIVO_RSA_BYTES;
    case KIVO_FORM_OPTION0:
        return KIVO_IMG_HDR_SZ;
    case KIVO_FORM_INPUT:
        break;
    }
    return 0U;
}

bool bReadAt(const char *path, std::uint64_t off, std::uint8_t *buf, std::size_t len)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t got = 0U;
    const bool b_ok = lseek(fd, static_cast<off_t>(off), SEEK_SET) >= 0 && bReadAll(fd, buf, len, &got) && got == len;
    close(fd);
    return b_ok;
}

// Where the wrapping lies: a signature after the payload, a header before it.
std::uint64_t uWrapOffset(const KivoShape *s)
{
    return (s->form == KIVO_FORM_OPTION0) ? 0U : s->payload_file;
}

bool bSameWrapping(const char *const *paths, const KivoShape *shape)
{
    const std::size_t n = uWrapBytes(&shape[0]);
    if (n == 0U || shape[0].form != shape[1].form) {
        return shape[0].form == shape[1].form;
    }
    std::vector<std::uint8_t> w[2] = {std::vector<std::uint8_t>(n), std::vector<std::uint8_t>(n)};
    for (int i = 0; i < 2; i++) {
        if (!bReadAt(paths[i], uWrapOffset(&shape[i]), w[i].data(), n)) {
            return false;
        }
    }
    return w[0] == w[1];
}

// With a key: whether the file's last 256 bytes sign the rest.
KivoTailCheck eTailCheck(const char *path, const std::uint8_t *auth_param_n)
{
    if (auth_param_n == nullptr) {
        return KIVO_TAIL_UNCHECKED;
    }
    std::uint64_t size = 0U;
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    std::uint8_t sig[KIVO_RSA_BYTES];
    std::string reason;
    if (iCheckInputFile(path, "an image", &size) != KIVOIMG_OK || size < KIVO_RSA_BYTES ||
        iKivoHashSignedFile(path, digest, sig) != KIVOIMG_OK) {
        return KIVO_TAIL_INVALID;
    }
    return (iKivoCheckSig(sig, digest, auth_param_n, &reason) == KIVOIMG_OK) ? KIVO_TAIL_VALID : KIVO_TAIL_INVALID;
}

struct Side {
    KivoPayloadReader reader;
    KivoHash hash;
    std::vector<std::uint8_t> buf;
    std::size_t got;
};

// Both payloads in step: hash each, and note where they first differ.
KivoExit iCompareStreams(const char *const *paths, KivoCompareResult *r)
{
    Side side[2];
    for (int i = 0; i < 2; i++) {
        side[i].buf.resize(COMPARE_CHUNK);
        vKivoHashBegin(&side[i].hash);
    }
    if (iKivoPayloadOpen(paths[0], &r->shape[0], &side[0].reader) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (iKivoPayloadOpen(paths[1], &r->shape[1], &side[1].reader) != KIVOIMG_OK) {
        vKivoPayloadClose(&side[0].reader);
        return KIVOIMG_ERROR;
    }
    r->b_same_payload = true;
    std::uint64_t at = 0U;
    KivoExit i_ret = KIVOIMG_OK;
    for (;;) {
        for (int i = 0; i < 2 && i_ret == KIVOIMG_OK; i++) {
            i_ret = iKivoPayloadRead(&side[i].reader, paths[i], side[i].buf.data(), COMPARE_CHUNK, &side[i].got);
            if (i_ret == KIVOIMG_OK && side[i].got > 0U) {
                vKivoHashAdd(&side[i].hash, side[i].buf.data(), side[i].got);
            }
        }
        if (i_ret != KIVOIMG_OK || (side[0].got == 0U && side[1].got == 0U)) {
            break;
        }
        const std::size_t common = std::min(side[0].got, side[1].got);
        if (r->b_same_payload) {
            const auto mis = std::mismatch(side[0].buf.begin(), side[0].buf.begin() + static_cast<std::ptrdiff_t>(common),
                                           side[1].buf.begin());
            const std::size_t same = static_cast<std::size_t>(mis.first - side[0].buf.begin());
            if (same < common || side[0].got != side[1].got) {
                r->b_same_payload = false;
                r->first_diff = at + same;
            }
        }
        at += common;
    }
    for (int i = 0; i < 2; i++) {
        if (!bKivoHashEnd(&side[i].hash, r->digest[i]) && i_ret == KIVOIMG_OK) {
            vKivoErr("%s: cannot hash its payload", paths[i]);
            i_ret = KIVOIMG_ERROR;
        }
        vKivoPayloadClose(&side[i].reader);
    }
    return i_ret;
}

std::string sHex64(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

KivoExit iKivoCompare(const char *a, const char *b, const std::uint8_t *auth_param_n, KivoCompareResult *r)
{
    const char *const paths[2] = {a, b};
    std::memset(r, 0, sizeof *r);
    for (int i = 0; i < 2; i++) {
        // A file that cannot be read is told once, before the key's check of its tail.
        std::uint64_t size = 0U;
        if (iCheckInputFile(paths[i], "an image", &size) != KIVOIMG_OK ||
            iKivoReadShape(paths[i], eTailCheck(paths[i], auth_param_n), &r->shape[i]) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    if (iCompareStreams(paths, r) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    r->b_same_wrapping = bSameWrapping(paths, r->shape);
    return KIVOIMG_OK;
}

std::string sKivoCompareVerdict(const KivoCompareResult *r)
{
    if (!r->b_same_payload) {
        return "different images";
    }
    const bool b_signed[2] = {uWrapBytes(&r->shape[0]) == KIVO_RSA_BYTES, uWrapBytes(&r->shape[1]) == KIVO_RSA_BYTES};
    if (b_signed[0] && b_signed[1] && r->b_same_wrapping) {
        return "same image and signature";
    }
    if (b_signed[0] || b_signed[1]) {
        return "same image, different signature";
    }
    return r->b_same_wrapping ? "same image" : "same image, different header";
}

std::vector<KivoCompareField> tKivoCompareFields(const char *a, const char *b, const KivoCompareResult *r)
{
    std::vector<KivoCompareField> f;
    const char *const paths[2] = {a, b};
    const char *const names[2] = {"a", "b"};
    for (int i = 0; i < 2; i++) {
        const KivoShape &s = r->shape[i];
        KivoJson side;
        side["file"] = paths[i];
        side["form"] = pKivoFormName(s.form);
        side["payload_size"] = s.payload_file + s.payload_zeros;
        side["payload_digest"] = sToHex(r->digest[i], SHA256_DIGEST_BYTES);
        f.push_back({names[i],
                     std::string(paths[i]) + " (" + pKivoFormText(s.form) + "; payload " +
                         std::to_string(s.payload_file + s.payload_zeros) + " bytes, sha256 " +
                         sToHex(r->digest[i], SHA256_DIGEST_BYTES) + ")",
                     side});
    }
    f.push_back({"same_payload", r->b_same_payload ? "yes" : "no", r->b_same_payload});
    if (!r->b_same_payload) {
        f.push_back({"first_difference", sHex64(r->first_diff) + " (offset in the payloads)", r->first_diff});
    }
    f.push_back({"same_wrapping", r->b_same_wrapping ? "yes" : "no", r->b_same_wrapping});
    f.push_back({"result", sKivoCompareVerdict(r), sKivoCompareVerdict(r)});
    return f;
}
