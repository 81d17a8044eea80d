// The protected image header, the run parameters and the protection operations.
#ifndef KIVO_IMG_PROT_H
#define KIVO_IMG_PROT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "crypto/rsa_pss.h"

// Header of a protected kivo image, byte for byte as it is stored in a file.
// Every field is a byte array, so the record has no padding and no alignment
// of its own; 32-bit fields are little-endian and go through
// vPutLe32 / ui4GetLe32 whatever the host byte order.
struct ImgProtHdr {
    std::uint8_t magic[8];        // "EET ORV "
    std::uint8_t hdr_sz[4];       // 576
    std::uint8_t prot_on;         // 1 once an option 0..2 was accepted
    std::uint8_t enc_on;          // 1 for option 1
    std::uint8_t sig_on;          // 1 for options 1 and 2
    std::uint8_t img_ver[2];      // image version, high byte first
    std::uint8_t rsv0[3];
    std::uint8_t img_sz[4];       // padded image length
    std::uint8_t prot_img_sz[4];  // protected image length (= img_sz)
    std::uint8_t dec_param[32];   // zero in every header written out
    std::uint8_t rsv1[256];
    std::uint8_t img_sig[KIVO_RSA_BYTES];  // RSA-2048 signature, most significant byte first
    std::uint8_t rsv2[4];
};

constexpr std::uint32_t KIVO_IMG_HDR_SZ = 576U;

static_assert(sizeof(ImgProtHdr) == KIVO_IMG_HDR_SZ, "header must be 576 bytes");
static_assert(alignof(ImgProtHdr) == 1U, "header must have no alignment padding");
static_assert(offsetof(ImgProtHdr, hdr_sz) == 8U, "header layout");
static_assert(offsetof(ImgProtHdr, prot_on) == 12U, "header layout");
static_assert(offsetof(ImgProtHdr, enc_on) == 13U, "header layout");
static_assert(offsetof(ImgProtHdr, sig_on) == 14U, "header layout");
static_assert(offsetof(ImgProtHdr, img_ver) == 15U, "header layout");
static_assert(offsetof(ImgProtHdr, img_sz) == 20U, "header layout");
static_assert(offsetof(ImgProtHdr, prot_img_sz) == 24U, "header layout");
static_assert(offsetof(ImgProtHdr, dec_param) == 28U, "header layout");
static_assert(offsetof(ImgProtHdr, rsv1) == 60U, "header layout");
static_assert(offsetof(ImgProtHdr, img_sig) == 316U, "header layout");
static_assert(offsetof(ImgProtHdr, rsv2) == 572U, "header layout");

// The run's protection parameters: the header first, then the configuration
// values that never reach a file.
struct ImgProtParam {
    ImgProtHdr hdr;
    std::uint8_t enc_param[32];
    std::uint8_t auth_param_d[KIVO_RSA_BYTES];  // RSA-2048 private exponent, most significant byte first
    std::uint8_t prot_option;
    std::uint32_t cfg_flags;
};

static_assert(offsetof(ImgProtParam, hdr) == 0U, "the record must begin with the header");

// Bits of cfg_flags: one per configuration key accepted.
constexpr std::uint32_t CFG_IMG_VER = 0x01U;
constexpr std::uint32_t CFG_DEC_PARAM = 0x02U;
constexpr std::uint32_t CFG_ENC_PARAM = 0x04U;
constexpr std::uint32_t CFG_AUTH_PARAM_N = 0x08U;
constexpr std::uint32_t CFG_AUTH_PARAM_D = 0x10U;
constexpr std::uint32_t CFG_PROT_OPTION = 0x20U;

// First byte of a DER (ASN.1 SEQUENCE) encoding: the device takes a
// signature that begins with it for an encoded structure and rejects it, so
// no signature may begin with it.
constexpr std::uint8_t KIVO_SIG_REFUSED_FIRST_BYTE = 0x30U;

// The protection option that signs (0 writes the header and image, 1 is
// refused).
constexpr std::uint8_t PROT_OPTION_SIGN = 2U;

inline void vPutLe32(std::uint8_t *dst, std::uint32_t val) { store_le32(dst, val); }
inline std::uint32_t ui4GetLe32(const std::uint8_t *src) { return load_le32(src); }

// Zero the record and give it its magic and header size.
inline void vInitImgProtParam(ImgProtParam *param)
{
    std::memset(param, 0, sizeof *param);
    std::memcpy(param->hdr.magic, "EET ORV ", sizeof param->hdr.magic);
    vPutLe32(param->hdr.hdr_sz, KIVO_IMG_HDR_SZ);
}

// Protect the padded image (img, img_len bytes) as param->prot_option says.
// auth_param_n is the 256-byte RSA-2048 modulus. Returns 0 or a negative code.
std::int32_t iProtKIVOImgV10(ImgProtParam *param, const std::uint8_t *img, std::uint32_t img_len,
                             const char *out_file, const char *sig_file,
                             const std::uint8_t *auth_param_n);

// The same, for a caller that hashed the padded image already (the driver
// hashes it while reading it): digest is its 32-byte SHA-256, or null to
// have the signing operation hash img itself. Option 0 uses no digest.
std::int32_t iProtKIVOImgDigestV10(ImgProtParam *param, const std::uint8_t *img, std::uint32_t img_len,
                                   const std::uint8_t *digest, const char *out_file, const char *sig_file,
                                   const std::uint8_t *auth_param_n);

struct ImgTmpOut;

// The same for an image streamed into the output's temporary as it was read
// (see KivoImgOutFile.h): under option 0 the temporary holds the header
// (vSetPlainHdrV10) and the padded image, under option 2 the padded image,
// whose digest must be given. The temporary is put in place or released by
// the time this returns, unless the entry refused before writing (the
// caller then releases it; releasing it again does nothing).
std::int32_t iProtKIVOImgStreamV10(ImgProtParam *param, ImgTmpOut *streamed, std::uint32_t img_len,
                                   const std::uint8_t *digest, const char *out_file, const char *sig_file,
                                   const std::uint8_t *auth_param_n);

// The header fields of an option-0 file for a padded image of img_len bytes,
// as the protection entry sets them.
void vSetPlainHdrV10(ImgProtParam *param, std::uint32_t img_len);

// The signing operation's platform-flow check of a 256-byte signature over a
// 32-byte SHA-256 digest: the fixed-width public operation with exponent
// 65537, then PSS verification. 0 when it verifies, -8 for a malformed
// encoding, -9 for a mismatch, each after its message.
std::int32_t iVerifyKIVOImgSigV10(const std::uint8_t *sig, const std::uint8_t *digest,
                                  const std::uint8_t *auth_param_n);

#endif
