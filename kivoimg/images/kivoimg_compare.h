// kivoimg compare: whether two files (inputs, signed or option-0 outputs) carry the same payload, a reproducible-build check.
#ifndef KIVOIMG_COMPARE_H
#define KIVOIMG_COMPARE_H

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/images/kivoimg_map.h"
#include "kivoimg/ground/kivoimg_status.h"

struct KivoCompareResult {
    KivoShape shape[2];
    std::uint8_t digest[2][SHA256_DIGEST_BYTES];   // of each payload
    bool b_same_payload;
    std::uint64_t first_diff;   // payload offset of the first difference, when they differ
    bool b_same_wrapping;       // equal signatures, or equal option-0 headers
};

// Compare the payloads of files a and b, read in pieces; with a modulus
// (256 bytes, else null) a file's last 256 bytes count as a signature only
// when they verify. KIVOIMG_OK with *r filled, or KIVOIMG_ERROR after a message.
KivoExit iKivoCompare(const char *a, const char *b, const std::uint8_t *auth_param_n, KivoCompareResult *r);

// The result as one record: each field as people read it and as the
// document holds it.
struct KivoCompareField {
    std::string name;
    std::string text;
    KivoJson value;
};
std::vector<KivoCompareField> tKivoCompareFields(const char *a, const char *b, const KivoCompareResult *r);

// The sentence: "same image and signature", "same image, different
// signature", "same image", "different images".
std::string sKivoCompareVerdict(const KivoCompareResult *r);

#endif
