// The one signing road of sign IMAGE OUT SIG, attach and sign --manifest:
// a request (where the key comes from) and a batch of images.
#ifndef KIVOIMG_ROAD_H
#define KIVOIMG_ROAD_H

// iKivoSignBatch(request, batch, jobs, &result) runs, for a batch of one or
// many:
//   1. the key: a configuration or PEM key file (its passphrase from
//      pass_file, else as the key reader finds it), or a key in a token
//      (module and PIN source); the signer of the request's kind; the key
//      the one expected, the demo key only when allowed, and a token asked
//      for a reproducible signature able to give raw RSA;
//   2. for attach, every given signature read;
//   3. on n_jobs workers, each image in turn: its OUT and SIG staged
//      (kivoimg_place.h: unnamed temporaries beside their targets), the
//      image read in pieces, each hashed and written to OUT's temporary as
//      it comes (the padding as zeros); for attach a given signature that
//      is one of the named mistakes refused as such; a signed or option-0
//      output refused as an image unless force; the digest signed and
//      checked (kivoimg_sign.h; a token session or an outside program one
//      signature at a time, a key file's exponent side by side), the
//      signature written to both, both synced; only the digests and the
//      signature are kept, so memory is bounded by the workers, not the batch;
//   4. the key released and wiped, the token closed;
//   5. with a signing log, a line per image appended and synced;
//   6. every OUT and SIG put in place in one all-or-none step (if that
//      fails, the log says so in a line per image).
// The key is never held while the log is written or an output is put in
// place. The caller checks the names first (iKivoCheckOutputs, and
// iKivoLogApart for the log), fills the log's command and option names,
// and renders the result with the log's head.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivoimg/images/kivoimg_image.h"
#include "kivoimg/sign/kivoimg_log.h"
#include "kivoimg/sign/kivoimg_outside.h"
#include "kivoimg/sign/kivoimg_sign.h"
#include "kivoimg/ground/kivoimg_status.h"

// Where the key comes from, and what makes the signature.
struct KivoSignRequest {
    KivoSignerKind kind;
    const char *key;             // configuration, PEM key file or PKCS#11 URI
    const char *pass_file;       // a PEM key's passphrase, or null
    const char *pkcs11_module;   // a token's module, or null for the default
    const char *pin_file;        // a token's PIN, or null
    KivoOutsideSigner outside;   // OUTSIDE: the program, its arguments and time limit
    const char *expect_fp;       // the key it must be (sha256:HEX), or null
    const char *manifest_fp;     // and the manifest's expected key, or null
    bool allow_demo;             // sign with the public demo key of examples/
    bool deterministic;          // EXPONENT, TOKEN: the salt of kivoimg_detsalt.h
    bool allow_raw;              // TOKEN with deterministic: its raw RSA
    bool force;                  // sign a signed or option-0 output as it is
    KivoLogRun *log;             // the signing log (path null: none); its head after the run
    bool b_progress = false;     // images done and MB/s on standard error as the batch runs
};

// One image of a batch: paths as given (messages show them so).
struct KivoSignEntry {
    std::string image;
    std::string out;
    std::string sig;
    std::string given_sig;   // GIVEN (attach): the signature made elsewhere
};

// What the road did with one image, for the renderer.
struct KivoSignedImg {
    KivoImg img;
    KivoSignReport rep;
    std::uint8_t out_sha256[SHA256_DIGEST_BYTES];   // of OUT's bytes, for the log
    std::uint8_t sig_sha256[SHA256_DIGEST_BYTES];   // of SIG's
};

struct KivoSignResult {
    std::uint8_t auth_param_n[KIVO_RSA_BYTES];
    std::string shown_key;   // the key as it may be shown: a token's URI without its PIN
    std::vector<KivoSignedImg> images;
};

// What the request asks that its signer kind cannot give, as a usage error
// says it; null when nothing. A reproducible signature needs kivoimg to
// choose the salt, and a token's raw RSA is used only when allowed.
const char *pKivoRequestFault(const KivoSignRequest *req);

// The road above. KIVOIMG_OK with *result filled (release it with
// vKivoFreeSignResult); KIVOIMG_INVALID when a given signature does not
// pass or has the wrong length; KIVOIMG_ERROR otherwise; each failure after
// its message, and then nothing is written and nothing held.
KivoExit iKivoSignBatch(const KivoSignRequest *req, const std::vector<KivoSignEntry> &batch, unsigned n_jobs,
                        KivoSignResult *result);

void vKivoFreeSignResult(KivoSignResult *result);

#endif
