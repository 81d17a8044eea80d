// The signing road of sign and attach, whatever makes the signature.
#ifndef KIVOIMG_SIGN_H
#define KIVOIMG_SIGN_H

// The signers of kivoimg's one signing road (kivoimg_road.h), which hands
// each of them the digest of a padded image, whatever makes the signature.
//
// iKivoSignDigest(signer, digest, n, sig, &passes) runs:
//   1. a pass: iKivoObtainSig(signer, digest, n, sig) gets a 256-byte
//      signature, most significant byte first, by signer->kind:
//        KIVO_SIGNER_EXPONENT  PSS-encode the digest (salt 32 bytes from the
//                              OS random source, or with deterministic the
//                              salt of kivoimg_detsalt.h) and raise it to the
//                              private exponent with the signing tool's
//                              rsa_exptmod;
//        KIVO_SIGNER_GIVEN     a signature made elsewhere (attach): copied;
//        KIVO_SIGNER_TOKEN     asked of the private key in a PKCS#11 token
//                              (iKivoP11Sign), which draws its own salt; with
//                              deterministic, the token's raw RSA over the
//                              encoding above (kivo_p11_raw.h);
//        KIVO_SIGNER_OUTSIDE   made by the user's program over the digest
//                              (iKivoRunOutsideSigner), which draws its own;
//   2. first byte 0x30: a signer that can sign again (bKivoSignerCanRetry)
//      gets a new pass, up to KIVO_SIGN_MAX_PASSES; one that cannot is
//      refused after the check below, with a message to sign again;
//   3. iKivoCheckSig (kivoimg_verify.h): the signature below the modulus,
//      then the signing tool's own platform-flow check (RSADecryption65537
//      + PSS decode) and the 0x30 rule.
// The road writes OUT and SIG only with a signature that passed.
// To add a signer (a token, a remote service): a new KivoSignerKind, its
// fields in KivoSigner, one case in iKivoObtainSig and one in
// bKivoSignerCanRetry (true if it draws a fresh salt on every call; that
// switch has no default, so the compiler asks for it), and one case in
// tSignerFor in kivoimg_road.cpp, which makes the signer of a request.
// verify and info take only the modulus, so a signer that knows its public
// key only needs to supply those 256 bytes there.

#include <cstdint>
#include <string>

#include "kivoimg/sign/kivo_p11.h"
#include "crypto/sha256.h"
#include "kivoimg/sign/kivoimg_outside.h"
#include "kivoimg/images/kivoimg_verify.h"
#include "prot/KivoImgProt.h"
#include "kivoimg/ground/kivoimg_status.h"

// Passes before giving up on a signer that keeps returning 0x30 first (a
// token or service that answers the same each time would loop forever); with
// a fresh salt each pass the chance of reaching it is 2^-128.
constexpr std::uint32_t KIVO_SIGN_MAX_PASSES = 16U;

enum KivoSignerKind : std::int32_t {
    KIVO_SIGNER_EXPONENT = 1,
    KIVO_SIGNER_GIVEN = 2,
    KIVO_SIGNER_TOKEN = 3,
    KIVO_SIGNER_OUTSIDE = 4,
};

struct KivoSigner {
    KivoSignerKind kind;
    const std::uint8_t *auth_param_d;   // EXPONENT: private exponent, 256 bytes
    const std::uint8_t *given_sig;      // GIVEN: the signature, 256 bytes
    const char *name;                   // for messages: the key or signature file
    KivoP11Key *token = nullptr;        // TOKEN: the open key
    const std::uint8_t *img = nullptr;  // TOKEN: the image's bytes and the
    std::uint32_t img_len = 0U;         //   zero padding after them, for a
    std::uint32_t img_zeros = 0U;       //   token that hashes them itself
    int img_fd = -1;                    // TOKEN: not -1, the padded image is
                                        //   this file's first img_len bytes
    const KivoOutsideSigner *outside = nullptr;   // OUTSIDE: the program
    bool deterministic = false;   // EXPONENT, TOKEN: the salt of kivoimg_detsalt.h
};

// A signer of one kind; the fields of other kinds stay zero.
inline KivoSigner tKivoSigner(KivoSignerKind kind, const char *name)
{
    KivoSigner s = {};
    s.kind = kind;
    s.name = name;
    return s;
}

// What a signing run did, for kivoimg's few lines.
struct KivoSignReport {
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    std::uint8_t sig[KIVO_RSA_BYTES];
    std::uint32_t passes;
};

// 0x30 first: whether another pass of this signer gives a new signature.
bool bKivoSignerCanRetry(const KivoSigner *signer);

// One signature of the digest into sig (256 bytes). KIVOIMG_OK, or
// KIVOIMG_ERROR after a message.
// pass counts the signatures made before this one (0 first).
KivoExit iKivoObtainSig(const KivoSigner *signer, const std::uint8_t *digest, const std::uint8_t *auth_param_n,
                        std::uint8_t *sig, std::uint32_t pass = 0U);

// The steps above for a digest: the checked signature in sig (256 bytes), the
// passes it took in *passes. KIVOIMG_OK; KIVOIMG_INVALID when a given
// signature does not pass; KIVOIMG_ERROR otherwise; each after its message.
KivoExit iKivoSignDigest(const KivoSigner *signer, const std::uint8_t *digest, const std::uint8_t *auth_param_n,
                         std::uint8_t *sig, std::uint32_t *passes);

// The random salt: 32 bytes from the operating system. KIVOIMG_OK or
// KIVOIMG_ERROR after a message.
KivoExit iKivoRandomSalt(std::uint8_t *salt, std::uint32_t len);

#endif
