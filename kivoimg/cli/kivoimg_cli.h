// What kivoimg's command table, option parser and handlers share: the parsed
// command line, the subcommand rows, and the helpers of several handlers.
#ifndef KIVOIMG_CLI_H
#define KIVOIMG_CLI_H

#include <cstdint>
#include <vector>

#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/images/kivoimg_image.h"
#include "kivoimg/keys/kivoimg_key.h"
#include "kivoimg/sign/kivo_p11.h"
#include "kivoimg/ground/kivoimg_status.h"

struct Subcommand;

// The command line, parsed: what the option rows fill in, and the file names.
struct Args {
    const Subcommand *sub;
    const char *key;
    const char *output;
    const char *padded;
    const char *option;
    const char *version;
    const char *pkcs11_module;
    const char *pin_file;
    const char *pass_file;
    const char *format;
    const char *name;
    const char *signer;
    const char *signer_timeout;
    const char *manifest;
    const char *jobs;
    const char *expect_fp;
    const char *log;
    const char *head;
    std::vector<const char *> signer_args;
    std::vector<const char *> given;   // the long names of the options given, each once
    bool raw;
    bool json;
    bool force;
    bool ask_pass;
    bool config;
    bool digest;
    bool allow_demo;
    bool deterministic;
    bool allow_raw;
    std::vector<const char *> files;
};

// A subcommand: its name, the options it accepts, its handler and its usage.
// A new subcommand is one row of SUBCOMMANDS and its handler.
struct Subcommand {
    const char *name;
    const char *summary;   // its lines in the main usage
    unsigned opts;   // the OPT_ bits of the options it accepts (kivoimg.cpp)
    KivoExit (*run)(const Args *a);
    const char *usage;
};

KivoExit iCmdKeygen(const Args *a);
KivoExit iCmdPubkey(const Args *a);
KivoExit iCmdVerify(const Args *a);
KivoExit iCmdInfo(const Args *a);
KivoExit iCmdCompare(const Args *a);
KivoExit iCmdKeyConfig(const Args *a);
KivoExit iCmdDigest(const Args *a);
KivoExit iCmdAttach(const Args *a);
KivoExit iCmdSign(const Args *a);
KivoExit iCmdLogCheck(const Args *a);
KivoExit iCmdTokens(const Args *a);

// A usage error of the subcommand: the message and exit status 2.
KivoExit iUsageError(const Args *a, const char *what);
// A program or module named by a path, as one of the files a run reads
// (a bare name is looked up elsewhere, never here): name, else null.
const char *pCodeFile(const char *name);
// --pkcs11-module and --pin-file belong to a key in a token.
KivoExit iCheckP11Opts(const Args *a);
// KEY: a key file, or a key in a token. For signing (need_private) the
// token's session stays open in *tok and *b_token is set; for checking only
// the token key's modulus is kept.
KivoExit iLoadKeyArg(const Args *a, bool need_private, KivoP11Key *tok, KivoKey *key, bool *b_token);
// The line that tells a build log which key was used.
void vPrintKeyLine(const std::uint8_t *n);
// KEY's public half, for a subcommand that checks: the expected key, and a
// warning for the demo key.
KivoExit iLoadCheckKey(const Args *a, KivoKey *key);
// What the intake made of an image, as members of a document.
void vImgMembers(const char *image, const KivoImg *img, KivoJson *doc);

#endif
