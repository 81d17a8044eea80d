// The signing log: one JSON line per signature, chained by SHA-256, and its check.
#ifndef KIVOIMG_LOG_H
#define KIVOIMG_LOG_H

// A signing log (--log FILE, KIVO_SIGN_LOG) is a text file of JSON lines
// (schema 1), one per signature, appended under a write lock and synced
// before the run puts its outputs in place. Each line carries "prev", the
// SHA-256 of the line before it as written (without its line end); the
// first line carries KIVO_LOG_START. The chain head, the SHA-256 of the last
// line, is what the next line will carry; a run prints it (log: HEX).
//
// The chain has no key: it shows a line edited, removed or moved inside the
// log, but a log cut short at its end, its last line changed (no line
// after it carries its digest), or written again with a fresh chain, is
// caught only against a head kept elsewhere (log-check --head).
//
// A line never holds a secret: option names without their values, a
// token's URI without any PIN, no signer arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivoimg/ground/kivoimg_status.h"

// "prev" of the first line: 64 zeros.
extern const char *const KIVO_LOG_START;
constexpr int KIVO_LOG_SCHEMA = 1;
// Longest line a log may hold (a line is well under 2 kB plus its paths).
constexpr std::size_t KIVO_LOG_LINE_MAX = 1024U * 1024U;

// An output a line names, with the SHA-256 of its bytes.
struct KivoLogOutput {
    std::string file;
    std::string sha256;   // lower-case hexadecimal
};

// What one line says besides time, user, host and "prev".
struct KivoLogEntry {
    std::string event = "signed";     // or "not placed": its outputs were not put in place
    std::string command;              // sign, attach
    std::vector<std::string> options; // long names, "--key", ...
    std::string fingerprint;          // the key's, hexadecimal
    std::string signer_kind;          // file, token, program, attached
    std::string signer;               // key file, token URI (no PIN), program, signature file
    std::string image;
    std::uint64_t image_size = 0U;    // bytes taken from the image
    std::string digest;               // SHA-256 of the padded image
    std::vector<KivoLogOutput> outputs;
    bool deterministic = false;
};

// A run's log: the file (null: none) and, once written, the chain head.
struct KivoLogRun {
    const char *path = nullptr;
    KivoLogEntry base;   // what every line of the run shares
    std::string head;
};

// The log a run writes: --log, else KIVO_SIGN_LOG when set and not empty,
// else none (null).
const char *pKivoLogPath(const char *option);

// The log must not be one of the run's outputs, which would be renamed over
// it, nor one of its inputs, which a line would be appended to, under any
// spelling of its name. what says which ("an output", "an input"); null
// names are passed over. KIVOIMG_OK, or KIVOIMG_ERROR after a message.
// log null: no log, nothing to check.
KivoExit iKivoLogApart(const char *log, const char *const *files, std::size_t n_files, const char *what);

// base with the image, its digest and whether the salt was deterministic;
// the caller adds the outputs with the SHA-256 of the bytes it wrote.
KivoLogEntry tKivoLogEntry(const KivoLogEntry &base, const std::string &image, std::uint64_t image_size,
                           const std::uint8_t *digest, bool deterministic);

// Append one line per entry, in order, in one locked write, synced; run->head
// receives the new head. KIVOIMG_OK, or KIVOIMG_ERROR after a message, and
// then nothing was added to the log.
KivoExit iKivoLogAppend(KivoLogRun *run, const std::vector<KivoLogEntry> &entries);

// After a failed placing: the same entries again as "not placed". Best
// effort: a message when even that fails.
void vKivoLogNotPlaced(KivoLogRun *run, std::vector<KivoLogEntry> entries);

// What log-check found.
struct KivoLogCheck {
    std::size_t lines = 0U;
    std::string head;              // the head after the last good line
    std::size_t broken_line = 0U;  // 0: every line good; else the first bad one (from 1)
    std::string reason;
    // For finding a signed file: each good "signed" line's fingerprint and output digests.
    struct Signed {
        std::size_t line;
        std::string fingerprint;
        std::vector<std::string> sha256;
    };
    std::vector<Signed> signed_lines;
};

// Read and check the log at path: each line's form, and the chain.
// KIVOIMG_OK (then see broken_line), or KIVOIMG_ERROR after a message when
// the file cannot be read.
KivoExit iKivoLogCheck(const char *path, KivoLogCheck *found);

// The line of found that lists a file of this SHA-256 signed by this key;
// 0 for none.
std::size_t uKivoLogFind(const KivoLogCheck *found, const std::string &fingerprint, const std::string &sha256);

// What log-check is asked: the log, the head it must end at (hexadecimal,
// empty: any), and the signed files to find as signed by the key of this
// fingerprint.
struct KivoLogCheckRun {
    const char *log = nullptr;
    std::string head;
    std::string fingerprint;
    std::vector<const char *> signed_files;
    bool json = false;
};

// log-check: check the log, then the head, then find each file; the count
// and the head (or --json's document) on standard output, the first fault
// on standard error. KIVOIMG_OK; KIVOIMG_INVALID for a broken chain, another
// head or a file not in the log; KIVOIMG_ERROR when a file cannot be read.
KivoExit iKivoLogCheckRun(const KivoLogCheckRun *run);

#endif
