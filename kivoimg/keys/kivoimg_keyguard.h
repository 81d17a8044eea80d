// Which key a run may use: the fingerprint the user expects, and the demo key of examples/.
#ifndef KIVOIMG_KEYGUARD_H
#define KIVOIMG_KEYGUARD_H

// Two guards against signing with the wrong key, both decided on the key's
// fingerprint (the SHA-256 of its DER SubjectPublicKeyInfo) and so the same
// for a configuration, a PEM file or a key in a token:
//   - --expect-fingerprint sha256:HEX: the key must be the one the devices
//     hold; otherwise the run stops before anything is signed or checked;
//   - the demo key shipped in examples/ is public: signing with it is
//     refused unless asked for (--allow-demo-key), and checking with it
//     gets a warning. A guard against mistakes, not a barrier: the signing
//     tool and key-config take the demo key as before.

#include <cstdint>

#include "kivoimg/ground/kivoimg_status.h"

// The demo key's fingerprint in lower-case hexadecimal (examples/demo_key.pem).
extern const char *const KIVO_DEMO_KEY_FINGERPRINT;

// text as a fingerprint: "sha256:" and 64 hexadecimal digits (either case),
// or the 64 digits alone as --json documents give them. False when malformed.
bool bKivoParseFingerprint(const char *text, std::uint8_t *fp);

// expected as a fingerprint into fp (32 bytes): KIVOIMG_OK, or KIVOIMG_ERROR
// after a message that says it is malformed (where, if not null, leads it).
// Checked as soon as it is given, before a key is loaded or a token logged
// in to.
KivoExit iKivoExpectedFingerprint(const char *where, const char *expected, std::uint8_t *fp);

// The key of modulus n (256 bytes) against the expected fingerprint text
// (null: no expectation). KIVOIMG_OK, or KIVOIMG_ERROR after a message that
// names both fingerprints (or says the text is malformed). what names the
// run's key for the message.
KivoExit iKivoCheckExpectedKey(const char *expected, const std::uint8_t *n, const char *what);

// Is n the demo key's modulus?
bool bKivoIsDemoKey(const std::uint8_t *n);

// Signing: the demo key refused unless allowed. KIVOIMG_OK, or KIVOIMG_ERROR
// after a message that says why and what to do.
KivoExit iKivoRefuseDemoKey(const std::uint8_t *n, bool allowed, const char *what);

// Checking: a warning line on standard error for the demo key.
void vKivoWarnDemoKey(const std::uint8_t *n, const char *what);

#endif
