// Many images in one signing run: the manifest, its checks, and the threaded intake and hashing.
#ifndef KIVOIMG_MANIFEST_H
#define KIVOIMG_MANIFEST_H

// A manifest is one JSON object:
//   {"key": KEY, "images": [{"image": PATH, "out": PATH, "sig": PATH}, ...]}
// and optionally "expect_fingerprint": "sha256:HEX", the key KEY must be.
// Relative paths are taken from the manifest's directory; KEY may also be a
// PKCS#11 URI, taken as it stands. A run reads and checks it here, then
// hands its images to the signing road (kivoimg_road.h) as one batch, whose
// N workers each read, hash, sign and write their own images, and which puts
// all outputs in place at the end: all or none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "kivoimg/images/kivoimg_image.h"
#include "kivoimg/sign/kivoimg_road.h"
#include "kivoimg/ground/kivoimg_status.h"

// An entry: image, out and sig, as resolved against the manifest's directory.
using KivoManifestEntry = KivoSignEntry;

struct KivoManifest {
    std::string path;    // the manifest itself
    std::string key;     // a key file (resolved) or a PKCS#11 URI
    std::string expect_fp;   // "expect_fingerprint": the key it must be, or empty
    std::vector<KivoManifestEntry> images;
};

// Most images one manifest may list: far above any chain of trust.
constexpr std::size_t KIVO_MANIFEST_MAX_IMAGES = 4096U;
// Most bytes of a manifest file.
constexpr std::uint64_t KIVO_MANIFEST_MAX_BYTES = 4U * 1024U * 1024U;
// Most threads of -j.
constexpr unsigned KIVO_MANIFEST_MAX_JOBS = 256U;

// Read and parse the manifest at path. KIVOIMG_OK, or KIVOIMG_ERROR after a
// message that names the manifest and the member at fault.
KivoExit iKivoReadManifest(const char *path, KivoManifest *m);

// Before anything is signed: every image a readable regular file; no two
// outputs the same file; no output that is an image, the key, the
// manifest or one of the run's other files (run_ins, null ones skipped:
// pass, PIN file, module, program); every output's directory present. KIVOIMG_OK or KIVOIMG_ERROR
// after a message.
KivoExit iKivoCheckManifest(const KivoManifest *m, const char *const *run_ins, std::size_t n_run_ins);

// Room for every output of the run open at once (each is written to an
// unnamed temporary that stays open until all are put in place): the soft
// limit of open files raised towards the hard one as far as that needs.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message when the hard limit is too
// low.
KivoExit iKivoRaiseOpenFileLimit(std::size_t n_outputs);

// -j's default: the processors online.
unsigned uKivoDefaultJobs();

// Parse a -j value: 1 .. KIVO_MANIFEST_MAX_JOBS.
bool bKivoParseJobs(const char *text, unsigned *jobs);

#endif
