// The expected-key and demo-key guards: fingerprint text, comparison and the messages.

#include "kivoimg/keys/kivoimg_keyguard.h"

#include <cstring>
#include <string>

#include "common/hex_digit.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/ground/kivoimg_util.h"

// Turns fingerprint text into bytes and decides whether a key may be used, by its fingerprint
// alone. The expected-key check parses the user's text, computes the fingerprint of modulus n and
// compares the two as bytes. The demo-key check instead compares hexadecimal text with this
// constant, which must therefore stay in lower case and without a prefix. The refusal returns a
// status for the caller to act on, while the warning only prints.
const char *const KIVO_DEMO_KEY_FINGERPRINT = "ae25501f72650612f16dbeb0f23aabf84966f25156c65af77bbccbcdaf7f621b";

namespace {

constexpr const char *FP_PREFIX = "sha256:";
// Must equal the length of FP_PREFIX, since it both limits the comparison and skips the prefix.
constexpr std::size_t FP_PREFIX_LEN = 7U;
constexpr std::size_t FP_HEX_LEN = 2U * KIVO_FINGERPRINT_BYTES;

}  // namespace

bool bKivoParseFingerprint(const char *text, std::uint8_t *fp)
{
    if (text == nullptr) {
        return false;
    }
    // The prefix is optional but matched in lower case only; with it the text is 7 + 64 = 71
    // characters long.
    if (std::strncmp(text, FP_PREFIX, FP_PREFIX_LEN) == 0) {
        text += FP_PREFIX_LEN;
    }
    // The exact length is settled before the loop, which then reads indexes 0 to 63 without
    // meeting the terminator.
    if (std::strlen(text) != FP_HEX_LEN) {
        return false;
    }
    for (std::size_t i = 0U; i < KIVO_FINGERPRINT_BYTES; i++) {
        const int hi = iHexDigitVal(text[2U * i]);
        const int lo = iHexDigitVal(text[2U * i + 1U]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        // Two digits make one byte, high half first: "ae" gives 10 * 16 + 14 = 174. A bad digit
        // further on returns false with the earlier bytes already stored, so fp counts only when
        // the result is true.
        fp[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

KivoExit iKivoExpectedFingerprint(const char *where, const char *expected, std::uint8_t *fp)
{
    if (!bKivoParseFingerprint(expected, fp)) {
        vKivoErr("%sexpected fingerprint '%s' is not sha256: and 64 hexadecimal digits (as in the key: line)",
                 (where != nullptr) ? (std::string(where) + ": ").c_str() : "", expected);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

KivoExit iKivoCheckExpectedKey(const char *expected, const std::uint8_t *n, const char *what)
{
    if (expected == nullptr) {
        return KIVOIMG_OK;
    }
    std::uint8_t want[KIVO_FINGERPRINT_BYTES];
    // The text is parsed before the key's fingerprint is computed, so malformed text is an error
    // and never passes as no expectation.
    if (iKivoExpectedFingerprint(nullptr, expected, want) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::uint8_t got[KIVO_FINGERPRINT_BYTES];
    vKivoFingerprint(n, got);
    // Comparing bytes makes the letter case and the optional prefix of the user's text irrelevant.
    if (std::memcmp(want, got, sizeof got) != 0) {
        vKivoErr("%s is key sha256:%s, not the expected sha256:%s; nothing was signed, checked or written", what,
                 sToHex(got, sizeof got).c_str(), sToHex(want, sizeof want).c_str());
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

bool bKivoIsDemoKey(const std::uint8_t *n)
{
    return sKivoFingerprintHex(n) == KIVO_DEMO_KEY_FINGERPRINT;
}

KivoExit iKivoRefuseDemoKey(const std::uint8_t *n, bool allowed, const char *what)
{
    // When allowed is set, the fingerprint is not computed at all.
    if (allowed || !bKivoIsDemoKey(n)) {
        return KIVOIMG_OK;
    }
    vKivoErr("%s is the demo key of examples/, which is public: anyone can sign with it. Make a key of your own "
             "with kivoimg keygen -o NAME, or give --allow-demo-key for a test",
             what);
    return KIVOIMG_ERROR;
}

void vKivoWarnDemoKey(const std::uint8_t *n, const char *what)
{
    if (bKivoIsDemoKey(n)) {
        vKivoErr("warning: %s is the demo key of examples/, which is public; a device that trusts it trusts anyone",
                 what);
    }
}
