// kivoimg: companion of KivoImgSignEnTool. Checks signed images on the build
// host with the device's own arithmetic, shows what the signing tool makes of
// an image, makes keys and exports their public half for the device, turns a
// PEM key into a configuration, and signs with the OS random source, a token,
// a program of the user's or a signature made elsewhere, one image or a
// manifest of many; --json gives one document.
//   kivoimg SUBCOMMAND [OPTIONS] FILES...   (see usage texts below)

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "kivoimg/kivo_p11.h"
#include "kivoimg/kivo_p11_keygen.h"
#include "kivoimg/keys/kivoimg_keyguard.h"
#include "kivoimg/sign/kivo_p11_raw.h"
#include "kivoimg/sign/kivoimg_detsalt.h"
#include "kivoimg/sign/kivoimg_log.h"
#include "kivoimg/sign/kivoimg_tokens.h"
#include "kivoimg/kivoimg_image.h"
#include "kivoimg/kivoimg_info.h"
#include "kivoimg/kivoimg_io.h"
#include "kivoimg/kivoimg_json.h"
#include "kivoimg/kivoimg_key.h"
#include "kivoimg/kivoimg_keygen.h"
#include "kivoimg/kivoimg_manifest.h"
#include "kivoimg/kivoimg_mem.h"
#include "kivoimg/kivoimg_outside.h"
#include "kivoimg/kivoimg_pass.h"
#include "kivoimg/kivoimg_place.h"
#include "kivoimg/kivoimg_pubkey.h"
#include "kivoimg/kivoimg_spki.h"
#include "kivoimg/kivoimg_sign.h"
#include "kivoimg/kivoimg_util.h"
#include "kivoimg/kivoimg_verify.h"
#include "prot/KivoImgGuard.h"

#ifndef KIVOIMG_VERSION
#error "KIVOIMG_VERSION comes from the build: the project's VERSION"
#endif

namespace {

// Written by hand and not built from SUBCOMMANDS, so a new or changed subcommand needs its lines
// here as well as its row in the table. iRunMain prints it to standard error with the error status
// when no argument is given, and to standard output with success for --help.
const char *const MAIN_USAGE =
    "Usage: kivoimg SUBCOMMAND [OPTIONS] FILES...\n"
    "Companion of KivoImgSignEnTool: make keys, check, inspect and sign kivo images.\n"
    "\n"
    "Subcommands:\n"
    "  keygen -o NAME [--pass-file FILE | --ask-pass] [--config] [--force]\n"
    "                                   a new RSA-2048 key: NAME.pem, NAME.cfg, NAME.pub.pem\n"
    "  keygen --key pkcs11:...;object=LABEL [-o NAME]\n"
    "                                   a new key pair inside a PKCS#11 token\n"
    "  pubkey --key KEY [--format pem|der|modulus|c|json] [--digest] [-o FILE] [--name SYMBOL]\n"
    "                                   the public key in the forms devices and fuses take\n"
    "  verify --key KEY IMAGE SIG       check SIG over IMAGE, recognised and padded as signing does\n"
    "  verify --key KEY SIGNED          check a signed image (its last 256 bytes sign the rest)\n"
    "  verify --key KEY --raw FILE SIG  check SIG over the bytes of FILE as they are\n"
    "  info FILE [--json] [--key KEY]   what the signing tool sees in FILE\n"
    "  key-config --key PRIVATE.pem -o CFG [--option 02] [--version 0100] [--force]\n"
    "                                   write a configuration (mode 0600) for KivoImgSignEnTool\n"
    "  digest IMAGE [--padded OUT]      SHA-256 of the padded image, for an outside signer\n"
    "  attach --key KEY IMAGE SIGNATURE OUT SIG\n"
    "                                   check a signature made elsewhere, then write OUT and SIG\n"
    "  sign --key KEY IMAGE OUT SIG     sign with a configuration or a PEM private key\n"
    "  sign --signer PROGRAM [--signer-arg ARG]... --key PUBLIC IMAGE OUT SIG\n"
    "                                   sign with a program of yours in one run\n"
    "  sign --manifest FILE [-j N]      sign many images with one key, all or none\n"
    "  log-check FILE [--head HEX] [--key KEY SIGNED...]\n"
    "                                   check a signing log's chain, and find signed files in it\n"
    "  tokens [--pkcs11-module PATH] [--pin-file FILE]\n"
    "                                   the tokens, their RSA key pairs and the URIs for --key\n"
    "\n"
    "KEY is a configuration file, a PEM public key, a PEM private key (an encrypted one with\n"
    "its passphrase from --pass-file FILE, KIVO_KEY_PASS or a prompt), or for pubkey, verify,\n"
    "info, attach and sign a PKCS#11 URI (pkcs11:token=...;object=...) of a key in a token;\n"
    "only RSA-2048 with public exponent 65537 is accepted. A subcommand that takes a key prints\n"
    "its fingerprint, key: sha256:<SHA-256 of its DER SubjectPublicKeyInfo>.\n"
    "Exit status: 0 success or a valid signature, 1 a signature that does not verify,\n"
    "2 usage errors and unreadable, missing or malformed input.\n"
    "With --json every subcommand prints one JSON document instead (see kivoimg(1)).\n"
    "  kivoimg --help | --version | SUBCOMMAND --help\n";

// Options; each subcommand takes a subset of them.
#define KIVO_JSON_USAGE "      --json      print one JSON document (schema 1), also on failure\n"
// For a key in a token (KEY a PKCS#11 URI).
#define KIVO_P11_USAGE                                                                                  \
    "      --pkcs11-module PATH  PKCS#11 module of the token (default: the URI's module-path,\n"         \
    "                            else p11-kit's proxy of the registered modules)\n"                     \
    "      --pin-file FILE       the token's user PIN, first line of FILE (or the URI's\n"              \
    "                            pin-source=file:... or pin-value=, or KIVO_PKCS11_PIN)\n"
// The key a run may use.
#define KIVO_EXPECT_USAGE                                                                               \
    "      --expect-fingerprint sha256:HEX  refuse any other key, before anything is done\n"
// Already contains KIVO_EXPECT_USAGE, so a usage text that takes this macro must not add the other
// one as well. The two subcommands that produce signed output, attach and sign, use it.
#define KIVO_GUARD_USAGE                                                                                \
    KIVO_EXPECT_USAGE                                                                                   \
    "      --allow-demo-key      sign with the public demo key of examples/ (refused otherwise)\n"     \
    "      --log FILE            append a line per signature to a signing log (or KIVO_SIGN_LOG)\n"
// For an encrypted PEM private key.
#define KIVO_PASS_USAGE                                                                                 \
    "      --pass-file FILE      an encrypted private key's passphrase, first line of FILE\n"         \
    "                            (else KIVO_KEY_PASS, else a prompt on a terminal)\n"
// One bit per option; each subcommand row names the set it accepts.
enum OptBit : unsigned {
    OPT_KEY = 1U << 0U,
    OPT_RAW = 1U << 1U,
    OPT_JSON = 1U << 2U,
    OPT_OPTION = 1U << 3U,
    OPT_VERSION = 1U << 4U,
    OPT_OUTPUT = 1U << 5U,
    OPT_FORCE = 1U << 6U,
    OPT_PADDED = 1U << 7U,
    OPT_PKCS11_MODULE = 1U << 8U,
    OPT_PIN_FILE = 1U << 9U,
    // iParseArgs answers this bit before it tests a subcommand's set, so no row in SUBCOMMANDS has
    // to list it.
    OPT_HELP = 1U << 10U,   // every subcommand's
    OPT_PASS_FILE = 1U << 11U,
    OPT_ASK_PASS = 1U << 12U,
    OPT_CONFIG = 1U << 13U,
    OPT_FORMAT = 1U << 14U,
    OPT_DIGEST = 1U << 15U,
    OPT_NAME = 1U << 16U,
    OPT_SIGNER = 1U << 17U,
    OPT_SIGNER_ARG = 1U << 18U,
    OPT_SIGNER_TIMEOUT = 1U << 19U,
    OPT_MANIFEST = 1U << 20U,
    OPT_JOBS = 1U << 21U,
    OPT_EXPECT_FP = 1U << 22U,
    OPT_ALLOW_DEMO = 1U << 23U,
    // attach lists this bit too, although iDeterministicSigner refuses it for a signature made
    // elsewhere. The user then reads the reason for the refusal and not just that the option does
    // not apply.
    OPT_DETERMINISTIC = 1U << 24U,
    OPT_ALLOW_RAW = 1U << 25U,
    OPT_LOG = 1U << 26U,
    // Bits 0 to 27 are now in use. With a 32-bit unsigned, four more options fit before this enum
    // and Subcommand::opts need a wider type.
    OPT_HEAD = 1U << 27U,
};
// For a key in a token.
constexpr unsigned OPT_PKCS11 = OPT_PKCS11_MODULE | OPT_PIN_FILE;

// Declared ahead because the two types refer to each other: Args points to its subcommand, and a
// subcommand's handler takes an Args.
struct Subcommand;

// The command line, parsed: what the option rows fill in, and the file names.
struct Args {
    // Set by iRunMain before iParseArgs runs, because the parser takes the accepted options, the
    // usage text and the name for messages from it.
    const Subcommand *sub;
    // This and the other pointers hold null when the option was not given. They point into argv
    // and are not copies, except in iSignManifest, where a copy of Args has key pointing into the
    // manifest.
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
    // Kept as text like every option value; the handler that uses it parses it and reports a bad
    // number, here iSignManifest.
    const char *jobs;
    // iParseArgs checks only the form of this text. The comparison with the real key comes once a
    // key is loaded, in iLoadCheckKey or iLoadSigner.
    const char *expect_fp;
    const char *log;
    const char *head;
    // In the order given. iOutsideSigner hands out this vector's data pointer, so the Args must
    // outlive the signer and the vector must not grow after that.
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
    // Filled after all options are parsed, in command line order. Handlers check the count before
    // they index it.
    std::vector<const char *> files;
};

// A subcommand: its name, the options it accepts, its handler and its usage.
// A new subcommand is one row here and its handler.
struct Subcommand {
    const char *name;
    // An option outside this set ends the run in iParseArgs, so a handler never sees a value for
    // an option its row leaves out.
    unsigned opts;   // OptBit set it accepts
    // Returns the exit status of the run. The handler prints its own messages; iFinish adds the
    // error document when a --json run printed none.
    int (*run)(const Args *a);
    const char *usage;
};

// The handlers are declared here because the table below takes their addresses before their
// definitions.
int iCmdKeygen(const Args *a);
int iCmdPubkey(const Args *a);
int iCmdVerify(const Args *a);
int iCmdInfo(const Args *a);
int iCmdKeyConfig(const Args *a);
int iCmdDigest(const Args *a);
int iCmdAttach(const Args *a);
int iCmdSign(const Args *a);
int iCmdLogCheck(const Args *a);
int iCmdTokens(const Args *a);

// pFindSubcommand takes the first row whose name matches, so names must be unique, while the order
// of the rows has no effect. The usage texts are joined from adjacent literals, so a shared macro
// must sit between them without a comma; a comma would start another member.
constexpr Subcommand SUBCOMMANDS[] = {
    {"keygen",
     OPT_KEY | OPT_OUTPUT | OPT_OPTION | OPT_VERSION | OPT_FORCE | OPT_PASS_FILE | OPT_ASK_PASS | OPT_CONFIG |
         OPT_PKCS11 | OPT_JSON,
     iCmdKeygen,
     "Usage: kivoimg keygen -o NAME [--option 02] [--version 0100] [--force]\n"
     "                      [--pass-file FILE | --ask-pass] [--config]\n"
     "       kivoimg keygen --key 'pkcs11:token=...;object=LABEL[;id=...]' [-o NAME] [--force]\n"
     "Make a new RSA-2048 key with public exponent 65537 and print its fingerprint.\n"
     "Key files: NAME.pem (private key, PKCS#8, mode 0600), NAME.cfg (configuration for\n"
     "KivoImgSignEnTool, mode 0600) and NAME.pub.pem (public key, mode 0644), all or none,\n"
     "never over existing files without --force. With a passphrase (--pass-file, KIVO_KEY_PASS\n"
     "or --ask-pass) NAME.pem is encrypted with AES-256, and NAME.cfg, which holds the private\n"
     "exponent in the clear, is written only with --config (kivoimg key-config makes it later).\n"
     "In a token: the key pair is made there (the private key never leaves it), labelled by\n"
     "the URI's object= and with its id= or a fresh random id; a label or id in use is refused;\n"
     "-o NAME writes NAME.pub.pem.\n"
     "  -o, --output NAME     base name of the files\n"
     "      --option HH       NAME.cfg's PROT_OPTION: 00 or 02 (the default)\n"
     "      --version HHHH    NAME.cfg's IMG_VER, hexadecimal (default 0100)\n"
     "  -f, --force           replace existing files\n"
     "      --pass-file FILE  encrypt NAME.pem with the first line of FILE\n"
     "      --ask-pass        ask for the passphrase twice, without echo\n"
     "      --config          write NAME.cfg even with a passphrase\n"
     "  -k, --key URI         make the key pair in this PKCS#11 token\n" KIVO_JSON_USAGE KIVO_P11_USAGE},
    {"pubkey", OPT_KEY | OPT_OUTPUT | OPT_FORCE | OPT_JSON | OPT_FORMAT | OPT_DIGEST | OPT_NAME | OPT_PASS_FILE |
                   OPT_PKCS11,
     iCmdPubkey,
     "Usage: kivoimg pubkey --key KEY [--format pem|der|modulus|c|json] [--digest] [-o FILE]\n"
     "                      [--name SYMBOL] [--force]\n"
     "Write the public key in one form to standard output or FILE (mode 0644, not over an\n"
     "existing file without --force); the line key: sha256:<fingerprint> goes to standard error.\n"
     "  pem, der  the SubjectPublicKeyInfo, as openssl rsa -pubout writes it (pem: the default)\n"
     "  modulus   the 512 hexadecimal digits of AUTH_PARAM_N\n"
     "  c         a C header: the modulus least significant byte first, as the device's public\n"
     "            operation takes it, the exponent and the fingerprint\n"
     "  json      all of these figures as one JSON document (the same as --json)\n"
     "  -k, --key KEY         configuration, PEM public or private key, or PKCS#11 URI\n"
     "      --format FORM     one of the forms above\n"
     "      --digest          instead, the SHA-256 of the form's bytes (the PEM text, the DER,\n"
     "                        the 256 modulus bytes, the 256 device-order bytes), for fuses\n"
     "      --name SYMBOL     the C header's array; its guard and macros are SYMBOL in capitals\n"
     "                        with _H, _LEN and _E (default kivo_auth_param_n)\n"
     "  -o, --output FILE     write FILE instead of standard output\n"
     "  -f, --force           replace an existing FILE\n"
     KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"verify", OPT_KEY | OPT_RAW | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE | OPT_EXPECT_FP, iCmdVerify,
     "Usage: kivoimg verify --key KEY IMAGE SIG\n"
     "       kivoimg verify --key KEY SIGNED\n"
     "       kivoimg verify --key KEY --raw FILE SIG\n"
     "Check a signature as the device does (public exponent 65537, RSASSA-PSS with SHA-256,\n"
     "MGF1-SHA-256, salt 32) and as RFC 8017 adds: SIG is exactly 256 bytes and below the modulus.\n"
     "IMAGE is the input or the padded image; SIGNED is an image followed by its signature;\n"
     "--raw takes FILE exactly as it is. Prints one line ending in OK for a valid signature.\n"
     "  -k, --key KEY   configuration, PEM public key, PEM private key or PKCS#11 URI\n"
     "      --raw       no recognition, no padding\n" KIVO_EXPECT_USAGE KIVO_JSON_USAGE KIVO_PASS_USAGE
         KIVO_P11_USAGE},
    {"info", OPT_KEY | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE, iCmdInfo,
     "Usage: kivoimg info FILE [--json] [--key KEY]\n"
     "Show the image kind, size, alignment and padded size the signing tool takes from FILE,\n"
     "or why it would refuse it; the fields of a protected header (option 0) at its start;\n"
     "with --key, whether FILE verifies as a signed image.\n"
     "  -k, --key KEY   also check FILE as a signed image\n"
     KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"key-config", OPT_KEY | OPT_OPTION | OPT_VERSION | OPT_OUTPUT | OPT_FORCE | OPT_JSON | OPT_PASS_FILE, iCmdKeyConfig,
     "Usage: kivoimg key-config --key PRIVATE.pem -o CFG [--option 02] [--version 0100] [--force]\n"
     "Write a configuration for KivoImgSignEnTool from an RSA-2048 private key (exponent 65537).\n"
     "CFG is created with mode 0600 and never replaces a file unless --force is given.\n"
     "  -k, --key FILE      PEM private key (PKCS#1 or PKCS#8, encrypted or not)\n"
     "  -o, --output CFG    configuration to write\n"
     "      --option HH     PROT_OPTION: 00 (plain header) or 02 (signed; the default)\n"
     "      --version HHHH  IMG_VER, hexadecimal (default 0100)\n"
     "  -f, --force         replace an existing CFG\n" KIVO_JSON_USAGE KIVO_PASS_USAGE},
    {"digest", OPT_PADDED | OPT_JSON, iCmdDigest,
     "Usage: kivoimg digest IMAGE [--padded OUT]\n"
     "Print the SHA-256 of the padded image in lower-case hexadecimal: what an outside signer\n"
     "signs with RSASSA-PSS, SHA-256, MGF1-SHA-256, salt length 32, e.g.\n"
     "  openssl pkeyutl -sign -inkey key.pem -pkeyopt rsa_padding_mode:pss \\\n"
     "    -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256 -in digest.bin -out image.sig\n"
     "      --padded OUT   also write the padded image (- for standard output; the digest\n"
     "                     line then goes to standard error)\n" KIVO_JSON_USAGE},
    {"attach", OPT_KEY | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE | OPT_EXPECT_FP | OPT_ALLOW_DEMO | OPT_DETERMINISTIC |
                   OPT_LOG,
     iCmdAttach,
     "Usage: kivoimg attach --key KEY IMAGE SIGNATURE OUT SIG\n"
     "Check SIGNATURE, made elsewhere over the digest of IMAGE, as verify does; refuse one that\n"
     "begins with 0x30 (sign again); then write OUT (padded image and signature) and SIG\n"
     "exactly as KivoImgSignEnTool option 2 does. Nothing is written when the check fails.\n"
     "  -k, --key KEY   configuration, PEM public key, PEM private key or PKCS#11 URI\n" KIVO_GUARD_USAGE
         KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"sign",
     OPT_KEY | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE | OPT_SIGNER | OPT_SIGNER_ARG | OPT_SIGNER_TIMEOUT |
         OPT_MANIFEST | OPT_JOBS | OPT_EXPECT_FP | OPT_ALLOW_DEMO | OPT_DETERMINISTIC | OPT_ALLOW_RAW | OPT_LOG,
     iCmdSign,
     "Usage: kivoimg sign --key KEY IMAGE OUT SIG\n"
     "       kivoimg sign --signer PROGRAM [--signer-arg ARG]... [--signer-timeout S] --key PUBLIC\n"
     "                    IMAGE OUT SIG\n"
     "       kivoimg sign --manifest FILE [-j N] [--signer PROGRAM ...]\n"
     "Sign IMAGE as KivoImgSignEnTool option 2 does, with the salt from the operating system's\n"
     "random source, and write OUT (padded image and signature) and SIG (signature).\n"
     "A key in a PKCS#11 token signs there; its signature passes the same device check.\n"
     "PROGRAM (no shell) signs the digest in KIVO_DIGEST_FILE (hex in KIVO_DIGEST) with\n"
     "RSASSA-PSS, SHA-256, MGF1-SHA-256, salt 32, into KIVO_SIGNATURE_FILE (256 bytes).\n"
     "A manifest {\"key\": KEY, \"images\": [{\"image\": P, \"out\": P, \"sig\": P}, ...]} signs\n"
     "every image with one key; nothing is written unless every signature passes.\n"
     "  -k, --key KEY   configuration with AUTH_PARAM_D, PEM private key, or PKCS#11 URI;\n"
     "                  with --signer the signer's public key in any form\n"
     "      --signer PROGRAM        the program that signs\n"
     "      --signer-arg ARG        an argument for PROGRAM (repeat for more)\n"
     "      --signer-timeout S      seconds PROGRAM may take (default 120)\n"
     "      --manifest FILE         the images, their outputs and the key, as JSON\n"
     "  -j, --jobs N                threads that read and hash the images (default: processors)\n"
     "      --deterministic         the salt made from the key and the image: the same OUT and SIG\n"
     "                              from every run (not with --signer)\n"
     "      --allow-raw-rsa         with --deterministic and a token key: the token's raw RSA\n"
     "                              (CKM_RSA_X_509), which signs anything; many HSM policies forbid it\n"
     KIVO_GUARD_USAGE KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"log-check", OPT_KEY | OPT_HEAD | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE, iCmdLogCheck,
     "Usage: kivoimg log-check FILE [--head HEX] [--key KEY SIGNED...]\n"
     "Check a signing log (sign --log FILE): every line's form and the chain of SHA-256 digests\n"
     "from line to line. Prints the number of lines and the head, or the first broken line\n"
     "(exit 1). The chain shows lines changed, removed or moved inside the log; a log cut\n"
     "short at its end or written again with a fresh chain shows only against a head kept\n"
     "from an earlier run (--head).\n"
     "      --head HEX   the log must end at this head (a run's log: line)\n"
     "  -k, --key KEY    also say whether each SIGNED file (OUT or SIG) is in the log, signed by KEY\n"
     KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"tokens", OPT_PKCS11 | OPT_JSON, iCmdTokens,
     "Usage: kivoimg tokens [--pkcs11-module PATH] [--pin-file FILE]\n"
     "List each slot's token and its RSA key pairs: label, id, bits, fingerprint, whether the\n"
     "token signs with RSA-PSS and allows raw RSA with the key, and the URI to give --key.\n"
     "Private keys show once logged in (a PIN from --pin-file or KIVO_PKCS11_PIN); without a\n"
     "PIN only public objects are listed.\n" KIVO_JSON_USAGE KIVO_P11_USAGE},
};

// Matches the whole name, so an abbreviated subcommand is unknown even though getopt_long accepts
// abbreviated long options. The pointer goes into a constant table and stays valid for the whole
// run.
const Subcommand *pFindSubcommand(const char *name)
{
    for (const Subcommand &sub : SUBCOMMANDS) {
        if (std::strcmp(name, sub.name) == 0) {
            return &sub;
        }
    }
    return nullptr;
}

// One row per option: its names, its bit, and where it goes in Args (a
// value, a value added to a list, or a flag it sets; help has none of them
// and prints the usage).
struct OptionRow {
    // Must be a string of static lifetime: the getopt table, Args::given and the messages keep or
    // use this pointer without copying the text.
    const char *long_name;
    char short_name;            // 0: long only
    unsigned bit;
    // A pointer to a member of Args, so that iParseArgs can store any option's value with one line
    // of code and needs no case for each option.
    const char *Args::*value;   // an option with a value
    bool Args::*flag;           // an option without one
    // Has a default so that the rows that need no list can leave it out.
    std::vector<const char *> Args::*list = nullptr;   // an option given once per value
};

// Apart from help, each row must name exactly one of value, flag and list: iParseArgs tries value,
// then list, and otherwise writes through flag without testing it. A row's position also matters
// as its index, which gives long-only options their getopt number and turns getopt_long's
// long_index back into a name.
constexpr OptionRow OPTIONS[] = {
    {"key", 'k', OPT_KEY, &Args::key, nullptr},
    {"output", 'o', OPT_OUTPUT, &Args::output, nullptr},
    {"force", 'f', OPT_FORCE, nullptr, &Args::force},
    {"help", 'h', OPT_HELP, nullptr, nullptr},
    {"raw", 0, OPT_RAW, nullptr, &Args::raw},
    {"json", 0, OPT_JSON, nullptr, &Args::json},
    {"option", 0, OPT_OPTION, &Args::option, nullptr},
    {"version", 0, OPT_VERSION, &Args::version, nullptr},
    {"padded", 0, OPT_PADDED, &Args::padded, nullptr},
    {"pkcs11-module", 0, OPT_PKCS11_MODULE, &Args::pkcs11_module, nullptr},
    {"pin-file", 0, OPT_PIN_FILE, &Args::pin_file, nullptr},
    {"pass-file", 0, OPT_PASS_FILE, &Args::pass_file, nullptr},
    {"ask-pass", 0, OPT_ASK_PASS, nullptr, &Args::ask_pass},
    {"config", 0, OPT_CONFIG, nullptr, &Args::config},
    {"format", 0, OPT_FORMAT, &Args::format, nullptr},
    {"digest", 0, OPT_DIGEST, nullptr, &Args::digest},
    {"name", 0, OPT_NAME, &Args::name, nullptr},
    {"signer", 0, OPT_SIGNER, &Args::signer, nullptr},
    {"signer-arg", 0, OPT_SIGNER_ARG, nullptr, nullptr, &Args::signer_args},
    {"signer-timeout", 0, OPT_SIGNER_TIMEOUT, &Args::signer_timeout, nullptr},
    {"manifest", 0, OPT_MANIFEST, &Args::manifest, nullptr},
    {"jobs", 'j', OPT_JOBS, &Args::jobs, nullptr},
    {"expect-fingerprint", 0, OPT_EXPECT_FP, &Args::expect_fp, nullptr},
    {"allow-demo-key", 0, OPT_ALLOW_DEMO, nullptr, &Args::allow_demo},
    {"deterministic", 0, OPT_DETERMINISTIC, nullptr, &Args::deterministic},
    {"allow-raw-rsa", 0, OPT_ALLOW_RAW, nullptr, &Args::allow_raw},
    {"log", 0, OPT_LOG, &Args::log, nullptr},
    {"head", 0, OPT_HEAD, &Args::head, nullptr},
};
constexpr std::size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

// What getopt_long returns for a row: its short letter, else a number past
// every character.
constexpr int LONG_ONLY_BASE = 256;

// For example key answers 'k', while raw, row 4 with no short letter, answers 256 + 4 = 260.
// Numbers from 256 up cannot collide with a short letter or with the ':' and '?' that getopt_long
// returns for errors.
int iGetoptVal(std::size_t row)
{
    return (OPTIONS[row].short_name != 0) ? OPTIONS[row].short_name : LONG_ONLY_BASE + static_cast<int>(row);
}

// getopt_long's two tables, made from the rows.
struct GetoptTables {
    std::string shorts;          // ":" first: a missing value returns ':'
    std::vector<option> longs;   // ends in a row of zeros
};

// Goes through OPTIONS in order, so entry i of longs describes row i, as sOptText relies on. With
// the present rows shorts becomes ":k:o:fhj:", where a colon after a letter marks an option that
// takes a value.
GetoptTables tGetoptTables()
{
    GetoptTables t = {":", {}};
    for (std::size_t i = 0U; i < OPTION_COUNT; i++) {
        const int has_arg =
            (OPTIONS[i].value != nullptr || OPTIONS[i].list != nullptr) ? required_argument : no_argument;
        if (OPTIONS[i].short_name != 0) {
            t.shorts += OPTIONS[i].short_name;
            t.shorts += (has_arg == required_argument) ? ":" : "";
        }
        // The null third member makes getopt_long return the number from iGetoptVal instead of
        // storing it in a variable.
        t.longs.push_back({OPTIONS[i].long_name, has_arg, nullptr, iGetoptVal(i)});
    }
    // getopt_long finds the end of the table by this entry of zeros; without it the search would
    // run past the vector.
    t.longs.push_back({nullptr, 0, nullptr, 0});
    return t;
}

// The row getopt_long answered with; null for none.
const OptionRow *pOptionRow(int c)
{
    // Uses the same iGetoptVal that built the tables, so the two cannot disagree. No row uses ':'
    // or '?' as its letter, so getopt_long's error answers find no row and give null.
    for (std::size_t i = 0U; i < OPTION_COUNT; i++) {
        if (iGetoptVal(i) == c) {
            return &OPTIONS[i];
        }
    }
    return nullptr;
}

// The option as the user wrote it, for messages. The argument getopt_long
// last looked at is not it when the option took a value or stands inside a
// group of short options.
std::string sOptText(int c, int long_index, char **argv)
{
    // Names the option by its row, so a long option that the user abbreviated is shown with its
    // full name.
    if (long_index >= 0) {
        return std::string("--") + OPTIONS[long_index].long_name;
    }
    const char *last = argv[optind - 1];
    // A known short option is its own return value. The caller that can hold a long-only number
    // here also passes long_index, so such a number has been dealt with above and does not reach
    // the cast to char.
    if (c != '?' && c != ':') {
        return std::string("-") + static_cast<char>(c);
    }
    // optopt alone is not enough: for --key without its value getopt_long leaves 'k' in it. The
    // test for "--" lets the message show --key as typed and keeps the one-letter form for a real
    // short option, which may stand inside a group.
    if (optopt > 0 && optopt < 256 && std::strncmp(last, "--", 2U) != 0) {
        return std::string("-") + static_cast<char>(optopt);
    }
    return last;
}

// Gives back the error status in every case, so that a caller can report and leave in one return
// statement.
int iOptionError(const Args *a, const char *what, const std::string &opt)
{
    vKivoErr("%s: %s option %s; see kivoimg %s --help", a->sub->name, what, opt.c_str(), a->sub->name);
    return KIVOIMG_ERROR;
}

// The option's name among those given, once: what a signing log records.
void vNoteGiven(Args *a, const char *long_name)
{
    // Compares the text and keeps the order of first use. With --signer-arg given three times,
    // signer_args gets three values but this list gets the name once.
    for (const char *g : a->given) {
        if (std::strcmp(g, long_name) == 0) {
            return;
        }
    }
    a->given.push_back(long_name);
}

// Parse the subcommand's options, before or after the file names.
// -1 to go on, else the exit status (help printed: 0; error: 2).
int iParseArgs(int argc, char **argv, Args *a)
{
    // Must live as long as the loop below, since getopt_long is given pointers into its string and
    // its vector.
    const GetoptTables t = tGetoptTables();
    // Silences getopt_long's own messages; the ones from iOptionError name the subcommand and
    // point to its help.
    opterr = 0;
    // iRunMain passes argv from the subcommand on, so entry 0 is the subcommand's name, in the
    // place where getopt expects a program name, and parsing starts at entry 1.
    optind = 1;
    int c;
    // getopt_long writes this only when it recognises a long option, so -1 stands for a short one.
    int long_index = -1;
    while ((c = getopt_long(argc, argv, t.shorts.c_str(), t.longs.data(), &long_index)) != -1) {
        const OptionRow *row = pOptionRow(c);
        // getopt_long answers ':' and not '?' for a missing value because the short option string
        // starts with a colon. This test has to come before the one for a null row, which ':'
        // would also meet and which would call the option unknown.
        if (c == ':') {
            return iOptionError(a, "missing value for", sOptText(c, -1, argv));
        }
        if (row == nullptr) {
            return iOptionError(a, "unknown", sOptText(c, -1, argv));
        }
        // Options are handled from left to right, so --help wins over whatever follows it, but an
        // error in an earlier option is reported first. The OK status tells iRunMain that the run
        // is finished, as opposed to -1.
        if (row->bit == OPT_HELP) {
            std::fputs(a->sub->usage, stdout);
            return KIVOIMG_OK;
        }
        if ((a->sub->opts & row->bit) == 0U) {
            vKivoErr("%s: option %s does not apply; see kivoimg %s --help", a->sub->name,
                     sOptText(c, long_index, argv).c_str(), a->sub->name);
            return KIVOIMG_ERROR;
        }
        // Reset for the next round. Otherwise a short option after a long one would be shown under
        // the long one's name in the message above.
        long_index = -1;
        vNoteGiven(a, row->long_name);
        if (row->value != nullptr) {
            // optarg points into argv, so nothing is copied or freed. When the option is repeated
            // the last value wins, unlike a list option, which keeps them all.
            a->*(row->value) = optarg;
        } else if (row->list != nullptr) {
            (a->*(row->list)).push_back(optarg);
        } else {
            a->*(row->flag) = true;
        }
    }
    // GNU getopt_long moves the arguments that are not options behind the options while it parses,
    // so from optind on only file names are left, even when they stood between options.
    for (int i = optind; i < argc; i++) {
        a->files.push_back(argv[i]);
    }
    // Receives the parsed digits only to check their form; they are dropped here. A badly written
    // fingerprint thus fails before any key file is opened or token is asked.
    std::uint8_t fp[KIVO_FINGERPRINT_BYTES];
    if (a->expect_fp != nullptr && iKivoExpectedFingerprint(nullptr, a->expect_fp, fp) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // Outside the exit statuses, which are not negative, so iRunMain can tell a command line that
    // is ready to run from one that is finished.
    return -1;
}

// For errors in how the options and files fit together, found by the handlers after parsing. Like
// iOptionError it gives back the error status, so callers return its result directly.
int iUsageError(const Args *a, const char *what)
{
    vKivoErr("%s: %s; see kivoimg %s --help", a->sub->name, what, a->sub->name);
    return KIVOIMG_ERROR;
}

// Outputs must not replace an input, nor each other.
int iCheckOutputs(const char *const *outs, std::size_t n_out, const char *const *ins, std::size_t n_in)
{
    // Compares each output with every input and then with the outputs after it, so a pair of
    // outputs is looked at once: for three outputs 0-1, 0-2 and 1-2. It stops at the first clash.
    // Callers run it before any work, when no file has been written yet.
    for (std::size_t i = 0U; i < n_out; i++) {
        for (std::size_t j = 0U; j < n_in; j++) {
            // An input slot may be null, which lets callers list an optional file such as the pass
            // file without a test of their own. Output slots are not tested and must hold names.
            if (ins[j] != nullptr && bSameFile(outs[i], ins[j])) {
                vKivoErr("%s: is also an input (%s); choose another output name", outs[i], ins[j]);
                return KIVOIMG_ERROR;
            }
        }
        for (std::size_t j = i + 1U; j < n_out; j++) {
            if (bSameFile(outs[i], outs[j])) {
                vKivoErr("%s: named for two outputs; choose another name", outs[i]);
                return KIVOIMG_ERROR;
            }
        }
    }
    return KIVOIMG_OK;
}

// --pkcs11-module and --pin-file belong to a key in a token.
int iCheckP11Opts(const Args *a)
{
    // Expects a key to have been given; the handlers that load a key check for null first. keygen
    // does not come through here and has its own form of this check.
    if ((a->pkcs11_module != nullptr || a->pin_file != nullptr) && !bKivoP11IsUri(a->key)) {
        return iUsageError(a, "--pkcs11-module and --pin-file need a PKCS#11 URI (pkcs11:...) as KEY");
    }
    return KIVOIMG_OK;
}

// KEY: a key file, or a key in a token. For signing (need_private) the
// token's session stays open in *tok for the signing road and *b_token is
// set; for checking only the token key's modulus is kept.
int iLoadKeyArg(const Args *a, bool need_private, KivoP11Key *tok, KivoKey *key, bool *b_token)
{
    *b_token = false;
    // Checked before the key is touched, so a PIN file given by mistake with a key file is
    // reported and not silently ignored.
    if (iCheckP11Opts(a) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (!bKivoP11IsUri(a->key)) {
        return iKivoLoadKey(a->key, need_private, key, a->pass_file);
    }
    // A token gives only the modulus. Clearing the rest means that no later reader or copy of the
    // structure meets undefined bytes in the members a key file would have filled.
    std::memset(key, 0, sizeof *key);
    const KivoP11Args p11 = {a->key, a->pkcs11_module, a->pin_file};
    // On failure *b_token is still false, so vReleaseSigner would not try to close a session that
    // was never opened.
    if (iKivoP11Open(&p11, need_private ? KIVO_P11_FOR_SIGN : KIVO_P11_FOR_VERIFY, tok) != 0) {
        return KIVOIMG_ERROR;
    }
    // From here on callers read key->n without caring whether the key came from a file or a token.
    std::memcpy(key->n, tok->modulus, KIVO_RSA_BYTES);
    if (need_private) {
        *b_token = true;
    } else {
        // The caller still reads the URI text from *tok after this to name the key in messages, so
        // closing the session must leave that text in place.
        vKivoP11Close(tok);
    }
    return KIVOIMG_OK;
}

// The line that tells a build log which key was used.
void vPrintKeyLine(const std::uint8_t *n)
{
    std::printf("%s\n", sKivoKeyLine(n).c_str());
}

// A key to check with: the expected one, and a warning for the demo key.
int iLoadCheckKey(const Args *a, KivoKey *key)
{
    // Left unset for a key file; it is read below only when the key is a URI. The session is
    // already closed when iLoadKeyArg returns, because no private operation was asked for, so
    // b_token needs no handling here.
    KivoP11Key tok;
    bool b_token = false;
    if (iLoadKeyArg(a, false, &tok, key, &b_token) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // A token's URI as it may be shown: without its PIN.
    const char *shown = bKivoP11IsUri(a->key) ? tok.uri_text : a->key;
    if (iKivoCheckExpectedKey(a->expect_fp, key->n, shown) != KIVOIMG_OK) {
        // On failure the key is wiped here and the caller has nothing to release. On success the
        // caller owns the key and has to wipe it.
        vKivoWipeKey(key);
        return KIVOIMG_ERROR;
    }
    // Only a warning, since checking with the demo key does no harm. The signing road uses
    // iKivoRefuseDemoKey in iLoadSigner instead, which can stop the run.
    vKivoWarnDemoKey(key->n, shown);
    return KIVOIMG_OK;
}

// verify's document: what was checked and the result.
KivoJson tVerifyDoc(const Args *a, const std::uint8_t *auth_param_n, const std::uint8_t *digest, int i_ret,
                    const std::string &reason, const bool *b_det)
{
    const std::size_t n = a->files.size();
    KivoJson doc = tKivoJsonDoc("verify");
    doc["fingerprint"] = sKivoFingerprintHex(auth_param_n);
    doc["file"] = a->files[0];
    // One file means an image with its signature at the end. iCmdVerify allows --raw only with two
    // files, so the order of these tests cannot hide a raw check.
    doc["form"] = (n == 1U) ? "signed" : (a->raw ? "raw" : "image");
    if (n == 2U) {
        doc["signature_file"] = a->files[1];
    }
    // Null when hashing was not reached or failed, for instance after a signature file of the
    // wrong length. The member is then left out, so that undefined bytes are not shown as a
    // digest.
    if (digest != nullptr) {
        doc["digest"] = sToHex(digest, SHA256_DIGEST_BYTES);
    }
    doc["valid"] = (i_ret == KIVOIMG_OK);
    if (b_det != nullptr) {
        doc["deterministic"] = *b_det;
    }
    // The reason goes only with a signature that was checked and found invalid. A document for
    // other errors is built but not printed; iFinish prints the error document in its place.
    if (i_ret == KIVOIMG_INVALID) {
        doc["reason"] = reason;
    }
    return doc;
}

// Works in stages that each run only if i_ret is still OK: read the signature, hash the file in
// one of three ways, check. This keeps a single way out, on which the key is wiped, and lets the
// status tell an invalid signature (1) from an unreadable input (2).
int iCmdVerify(const Args *a)
{
    const std::size_t n = a->files.size();
    if (a->key == nullptr) {
        return iUsageError(a, "--key KEY is required");
    }
    if ((a->raw && n != 2U) || (!a->raw && n != 1U && n != 2U)) {
        return iUsageError(a, "wrong number of files");
    }
    KivoKey key;
    if (iLoadCheckKey(a, &key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const char *file = a->files[0];
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    std::uint8_t sig[KIVO_RSA_BYTES];
    std::string reason;
    bool b_hashed = false;
    int i_ret = KIVOIMG_OK;
    // The separate signature file is read before the image, so one of the wrong length gives the
    // invalid status without hashing a large image. With one file, sig is filled later by
    // iKivoHashSignedFile.
    if (n == 2U) {
        i_ret = iKivoReadSigFile(a->files[1], sig, &reason);
        if (i_ret == KIVOIMG_INVALID) {
            vKivoErr("%s: %s", a->files[1], reason.c_str());
        }
    }
    if (i_ret == KIVOIMG_OK) {
        if (n == 1U) {
            i_ret = iKivoHashSignedFile(file, digest, sig);
        } else if (a->raw) {
            i_ret = iKivoHashRawFile(file, digest);
        } else {
            KivoImg img;
            i_ret = iKivoLoadImg(file, &img);
            if (i_ret == KIVOIMG_OK) {
                // The padding is passed as a number of zero bytes next to the image bytes, the
                // same pair that signing uses. Both must go in, or the digest would be that of the
                // unpadded image.
                i_ret = (iKivoHashPadded(img.buf, img.img_sz, img.zeros, digest) == 0) ? KIVOIMG_OK : KIVOIMG_ERROR;
                vKivoFreeImg(&img);
            }
        }
        // Remembers that digest is complete, because i_ret can still change to invalid in the
        // check below, and the document should then show the digest all the same.
        b_hashed = i_ret == KIVOIMG_OK;
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKivoCheckSig(sig, digest, key.n, &reason);
        if (i_ret == KIVOIMG_INVALID) {
            vKivoErr("%s: %s", file, reason.c_str());
        } else if (i_ret == KIVOIMG_OK && !a->json) {
            vPrintKeyLine(key.n);
            std::printf("%s: signature OK\n", file);
        }
    }
    // For a valid signature: whether a release check's reproducible salt made it.
    bool b_det = false;
    // Asked only for --json, as the text output does not show it. An error here replaces the OK,
    // so the document below is skipped and iFinish reports the failure.
    if (i_ret == KIVOIMG_OK && a->json) {
        i_ret = iKivoSigIsDeterministic(sig, digest, key.n, KIVO_SIGN_MAX_PASSES, &b_det);
    }
    const KivoJson doc = tVerifyDoc(a, key.n, b_hashed ? digest : nullptr, i_ret, reason,
                                    (i_ret == KIVOIMG_OK) ? &b_det : nullptr);
    vKivoWipeKey(&key);
    // In a --json run an error is left to iFinish, which prints the error document. A valid and an
    // invalid signature both get the full document, and a failure to print it takes precedence
    // over either result.
    if (a->json && i_ret != KIVOIMG_ERROR) {
        const int i_print = iKivoJsonPrint(doc);
        return (i_print != KIVOIMG_OK) ? i_print : i_ret;
    }
    return i_ret;
}

// The key is optional here, and the local structure stays unset without one. That is why the call
// and the wipe below both test a->key first.
int iCmdInfo(const Args *a)
{
    if (a->files.size() != 1U) {
        return iUsageError(a, "give exactly one FILE");
    }
    KivoKey key;
    if (a->key != nullptr && iLoadCheckKey(a, &key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // A null modulus asks for the description of the file alone, without a check of it as a signed
    // image.
    const int i_ret = iKivoInfo(a->files[0], a->json, (a->key != nullptr) ? key.n : nullptr);
    if (a->key != nullptr) {
        vKivoWipeKey(&key);
    }
    return i_ret;
}

// "HH"/"0xHH" style hexadecimal value of at most max_digits digits.
bool bParseHex(const char *s, unsigned max_digits, unsigned *val)
{
    // Evaluated from left to right, so an empty string stops at the first character and s[1] is
    // not read. A bare "0x" passes here and is refused below, where no digits are left.
    if ((s[0] == '0') && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
    }
    const std::size_t len = std::strlen(s);
    // The prefix is not counted, so 0x0102 fits a limit of four. The limit also keeps the sum
    // below from overflowing: the callers ask for two or four digits, at most 0xffff.
    if (len == 0U || len > max_digits) {
        return false;
    }
    unsigned v = 0U;
    for (std::size_t i = 0U; i < len; i++) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        // For "0102" v goes 0, 1, 16, 258, which is 0x0102. The result is stored only after the
        // last digit, so a bad character leaves the caller's default untouched.
        v = v * 16U + d;
    }
    *val = v;
    return true;
}

// --option and --version of a configuration to write. KIVOIMG_OK, or
// KIVOIMG_ERROR after a message.
int iParseCfgOpts(const Args *a, unsigned *opt, unsigned *ver)
{
    *opt = 2U;
    *ver = 0x0100U;
    // Option 01 (encrypt and sign) needs parameters a key does not give, and
    // the signing tool refuses it anyway.
    if (a->option != nullptr && (!bParseHex(a->option, 2U, opt) || (*opt != 0U && *opt != 2U))) {
        // A value that parsed but is not allowed, such as 01, is already stored in *opt at this
        // point, so callers must stop on the error and not go on with the defaults.
        vKivoErr("%s: --option %s: give 00 or 02 (the signing tool does not support option 01)", a->sub->name,
                 a->option);
        return KIVOIMG_ERROR;
    }
    // Fewer than four digits are accepted and read as a number, so 102 means the same as 0102.
    if (a->version != nullptr && !bParseHex(a->version, 4U, ver)) {
        vKivoErr("%s: --version %s: give up to four hexadecimal digits, e.g. 0102", a->sub->name, a->version);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// All checks on options and names come before the key is loaded, so a mistake in the command line
// does not lead to a passphrase prompt. The private key is wiped before the document or the
// closing line is printed.
int iCmdKeyConfig(const Args *a)
{
    if (!a->files.empty()) {
        return iUsageError(a, "takes no file names besides --key and -o");
    }
    if (a->key == nullptr || a->output == nullptr) {
        return iUsageError(a, "--key PRIVATE.pem and -o CFG are required");
    }
    if (bKivoP11IsUri(a->key)) {
        return iUsageError(a, "a key in a PKCS#11 token stays there; sign with it by kivoimg sign --key pkcs11:...");
    }
    unsigned opt = 0U;
    unsigned ver = 0U;
    if (iParseCfgOpts(a, &opt, &ver) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const char *const outs[] = {a->output};
    // The pass file is an input as well; naming it as CFG with --force would otherwise overwrite
    // the passphrase. A null entry is skipped.
    const char *const ins[] = {a->key, a->pass_file};
    if (iCheckOutputs(outs, 1U, ins, 2U) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoKey key;
    // Asks for the private half directly instead of going through iLoadCheckKey, which loads a key
    // only for checking.
    if (iKivoLoadKey(a->key, true, &key, a->pass_file) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // The narrowing casts lose nothing, since iParseCfgOpts lets through only 0 or 2 for the
    // option and at most four hexadecimal digits for the version.
    const int i_ret = iKivoWriteCfg(&key, static_cast<std::uint8_t>(opt), static_cast<std::uint16_t>(ver), a->output,
                                    a->force);
    // Taken now because the modulus is gone after the wipe and the JSON document is built later.
    const std::string fingerprint = sKivoFingerprintHex(key.n);
    if (i_ret == KIVOIMG_OK && !a->json) {
        vPrintKeyLine(key.n);
    }
    vKivoWipeKey(&key);
    if (i_ret == KIVOIMG_OK && a->json) {
        KivoJson doc = tKivoJsonDoc("key-config");
        doc["fingerprint"] = fingerprint;
        doc["config"] = a->output;
        // These two members are numbers and not hexadecimal text, so the default version 0x0100
        // appears as 256.
        doc["prot_option"] = opt;
        doc["img_ver"] = ver;
        doc["mode"] = "0600";
        return iKivoJsonPrint(doc);
    }
    if (i_ret == KIVOIMG_OK) {
        std::printf("%s: configuration written (PROT_OPTION 0x%02x, IMG_VER 0x%04x, mode 0600)\n", a->output, opt,
                    ver);
    }
    return i_ret;
}

// keygen --key pkcs11:...: the pair is made in the token; -o writes its
// public key.
int iCmdKeygenToken(const Args *a)
{
    // Each of these options shapes a key file or a configuration, and this road writes neither.
    // They are refused so that nobody believes a passphrase was applied to the token's key.
    if (a->option != nullptr || a->version != nullptr || a->config || a->pass_file != nullptr || a->ask_pass) {
        return iUsageError(a, "a key made in a token has no key file: --option, --version, --config, --pass-file "
                              "and --ask-pass do not apply");
    }
    const std::string pub = (a->output != nullptr) ? sKivoKeygenPath(a->output, ".pub.pem") : std::string();
    const char *const outs[] = {pub.c_str()};
    const char *const ins[] = {a->pin_file};
    // Checked before the token is asked, because a key pair made there is not undone when the
    // public key file then cannot be written. Without -o, pub is empty and the output test keeps
    // it out of both checks.
    if (a->output != nullptr && (iCheckOutputs(outs, 1U, ins, 1U) != KIVOIMG_OK ||
                                 iKivoRefuseExisting(outs, 1U, a->force) != KIVOIMG_OK)) {
        return KIVOIMG_ERROR;
    }
    KivoP11NewKey made;
    const KivoP11Args p11 = {a->key, a->pkcs11_module, a->pin_file};
    if (iKivoP11Keygen(&p11, &made) != 0) {
        return KIVOIMG_ERROR;
    }
    // Printed before the file is written, so the fingerprint of the new pair is known even if the
    // write below fails.
    if (!a->json) {
        vPrintKeyLine(made.modulus);
    }
    // The pair already exists in the token at this point. The run still fails, but the message
    // gives the URI with which the public key can be written later, so the user need not make a
    // second pair.
    if (a->output != nullptr && iKivoWritePubPem(made.modulus, pub, a->force) != KIVOIMG_OK) {
        vKivoErr("the key pair stays in the token all the same (%s); write %s with kivoimg pubkey --key URI -o",
                 made.uri_text, pub.c_str());
        return KIVOIMG_ERROR;
    }
    if (a->json) {
        KivoJson doc = tKivoJsonDoc("keygen");
        doc["fingerprint"] = sKivoFingerprintHex(made.modulus);
        doc["token_key"] = made.uri_text;
        if (a->output != nullptr) {
            doc["public_key"] = pub;
        }
        return iKivoJsonPrint(doc);
    }
    // The joined string behind c_str() is a temporary that lives until the end of the whole
    // statement, so the pointer is valid while printf runs.
    std::printf("key pair made in the token (%s)%s%s\n", made.uri_text, a->output != nullptr ? "; wrote " : "",
                a->output != nullptr ? (pub + " (public key, mode 0644)").c_str() : "");
    return KIVOIMG_OK;
}

// The passphrase of a new key file and whether NAME.cfg is written.
// KIVOIMG_OK or KIVOIMG_ERROR after a message.
int iKeygenPass(const Args *a, KivoPass *pass, bool *b_pass, bool *b_cfg)
{
    if (a->pass_file != nullptr && a->ask_pass) {
        return iUsageError(a, "give --pass-file FILE or --ask-pass, not both");
    }
    if (iKivoGetNewPass(a->pass_file, a->ask_pass, pass, b_pass) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    *b_cfg = !*b_pass || a->config;
    // NAME.cfg is written when there is no passphrase or when --config asks for it. With a
    // passphrase alone it is left out, and these options would have no effect. The passphrase is
    // already in *pass when this refuses, and iCmdKeygenFiles wipes it on that path too.
    if (!*b_cfg && (a->option != nullptr || a->version != nullptr)) {
        return iUsageError(a, "--option and --version shape NAME.cfg, which an encrypted key leaves out unless "
                              "--config is given");
    }
    return KIVOIMG_OK;
}

// The steps are chained on i_ret instead of returning early once pass and key exist, so that every
// outcome from there on passes both wipes. A new step has to keep to this pattern.
int iCmdKeygenFiles(const Args *a)
{
    if (a->output == nullptr) {
        return iUsageError(a, "-o NAME is required (or --key pkcs11:... for a key made in a token)");
    }
    unsigned opt = 0U;
    unsigned ver = 0U;
    if (iParseCfgOpts(a, &opt, &ver) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::string priv = sKivoKeygenPath(a->output, ".pem");
    const std::string cfg = sKivoKeygenPath(a->output, ".cfg");
    const std::string pub = sKivoKeygenPath(a->output, ".pub.pem");
    const char *const outs[] = {priv.c_str(), cfg.c_str(), pub.c_str()};
    const char *const ins[] = {a->pass_file};
    KivoPass pass;
    bool b_pass = false;
    bool b_cfg = true;
    // Files in the way are refused before a passphrase is asked for, and
    // NAME.cfg once it is known whether it is written.
    const char *const wanted[] = {priv.c_str(), pub.c_str(), cfg.c_str()};
    // Compares all three names with the pass file and each other, including NAME.cfg, although it
    // is not known yet whether that file will be written.
    int i_ret = iCheckOutputs(outs, 3U, ins, 1U);
    if (i_ret == KIVOIMG_OK) {
        // Looks at the first two entries, the private and public key files, which are written in
        // any case. wanted has its own order so that the configuration comes last and can be
        // checked on its own.
        i_ret = iKivoRefuseExisting(wanted, 2U, a->force);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKeygenPass(a, &pass, &b_pass, &b_cfg);
    }
    if (i_ret == KIVOIMG_OK) {
        // When no configuration is to be written, a file of that name goes to a different check,
        // which is given the path but not the --force flag.
        i_ret = b_cfg ? iKivoRefuseExisting(wanted + 2, 1U, a->force) : iKivoRefuseStaleCfg(cfg.c_str());
    }
    KivoKey key;
    // The key is wiped at the end even when a check above failed and no key was made, so it must
    // have defined contents from the start.
    std::memset(&key, 0, sizeof key);
    if (i_ret == KIVOIMG_OK) {
        // The plan only borrows the pass structure and the name. A null passphrase means that the
        // private key file is written unencrypted.
        const KivoKeygenPlan plan = {a->output, b_pass ? &pass : nullptr, b_cfg, static_cast<std::uint8_t>(opt),
                                     static_cast<std::uint16_t>(ver), a->force};
        i_ret = iKivoKeygenFiles(&plan, &key);
    }
    // The passphrase has no use after the files are written, so it goes before any output is
    // produced, whether the files were made or not.
    vKivoWipePass(&pass);
    if (i_ret == KIVOIMG_OK && b_pass && b_cfg) {
        vKivoErr("warning: %s holds the private exponent unencrypted; keep it off shared disks", cfg.c_str());
    }
    if (i_ret == KIVOIMG_OK && a->json) {
        KivoJson doc = tKivoJsonDoc("keygen");
        doc["fingerprint"] = sKivoFingerprintHex(key.n);
        doc["private_key"] = priv;
        doc["encrypted"] = b_pass;
        if (b_cfg) {
            doc["config"] = cfg;
        }
        doc["public_key"] = pub;
        // A failure to print becomes the result of the run even though the key files are already
        // in place.
        i_ret = iKivoJsonPrint(doc);
    } else if (i_ret == KIVOIMG_OK) {
        vPrintKeyLine(key.n);
        std::printf("wrote %s (private key, %s, mode 0600)%s%s, %s (public key, mode 0644)\n", priv.c_str(),
                    b_pass ? "AES-256 encrypted" : "not encrypted", b_cfg ? ", " : "",
                    b_cfg ? (cfg + " (configuration, mode 0600)").c_str() : "", pub.c_str());
    }
    vKivoWipeKey(&key);
    return i_ret;
}

// The presence of --key alone decides between a pair made in a token and one written to files.
// Here --key names where the new pair is to go, not a key to read, so a file name is refused
// before either road starts.
int iCmdKeygen(const Args *a)
{
    if (!a->files.empty()) {
        return iUsageError(a, "takes no file names; -o NAME names the files");
    }
    if (a->key != nullptr && !bKivoP11IsUri(a->key)) {
        return iUsageError(a, "--key names a PKCS#11 token to make the key in (pkcs11:token=...;object=LABEL)");
    }
    if (a->key == nullptr && (a->pkcs11_module != nullptr || a->pin_file != nullptr)) {
        return iUsageError(a, "--pkcs11-module and --pin-file need a PKCS#11 URI (pkcs11:...) as --key");
    }
    return (a->key != nullptr) ? iCmdKeygenToken(a) : iCmdKeygenFiles(a);
}

// pubkey's form from --format and --json. KIVOIMG_OK or KIVOIMG_ERROR.
int iPubkeyForm(const Args *a, std::int32_t *form)
{
    *form = KIVO_PUB_PEM;
    // An unknown name ends the run here. When --format is missing, the PEM default set above
    // stays.
    if (a->format != nullptr && !bKivoPubForm(a->format, form)) {
        vKivoErr("pubkey: --format %s: give pem, der, modulus, c or json", a->format);
        return KIVOIMG_ERROR;
    }
    // Giving --json together with --format json is accepted, since both mean the same. Any other
    // pair contradicts itself and is refused instead of one option quietly winning.
    if (a->json && a->format != nullptr && *form != KIVO_PUB_JSON) {
        return iUsageError(a, "--json is --format json; leave out the other --format");
    }
    if (a->json) {
        *form = KIVO_PUB_JSON;
    }
    if (a->digest && *form == KIVO_PUB_JSON) {
        return iUsageError(a, "--digest is not for json: the document holds every digest");
    }
    if (a->name != nullptr && *form != KIVO_PUB_C) {
        return iUsageError(a, "--name names the C header's symbols; give --format c");
    }
    // The name goes into generated C source as a symbol, so it has to be a valid identifier there.
    // The test comes after the one for the form, so --name with another form is reported as such.
    if (a->name != nullptr && !bKivoCIdentifier(a->name)) {
        vKivoErr("pubkey: --name %s: give a C identifier (letters, digits and _, not first a digit, not a keyword)",
                 a->name);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

bool bWriteStdout(const std::vector<std::uint8_t> &bytes)
{
    // The flush belongs to the test: fwrite may only fill the buffer, and a full disk or closed
    // output would otherwise show up later, when errno no longer fits the message.
    return std::fwrite(bytes.data(), 1U, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

// Builds the complete output in memory and wipes the key, and only then writes, so a failed write
// leaves no key behind. Choosing between file and standard output comes last and is the same for
// every form except json.
int iCmdPubkey(const Args *a)
{
    if (!a->files.empty()) {
        return iUsageError(a, "takes no file names besides --key and -o");
    }
    if (a->key == nullptr) {
        return iUsageError(a, "--key KEY is required");
    }
    std::int32_t form = KIVO_PUB_PEM;
    if (iPubkeyForm(a, &form) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (a->output != nullptr) {
        const char *const outs[] = {a->output};
        // The token's PIN file counts as an input too, so -o with --force cannot overwrite it.
        const char *const ins[] = {a->key, a->pass_file, a->pin_file};
        if (iCheckOutputs(outs, 1U, ins, 3U) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    KivoKey key;
    if (iLoadCheckKey(a, &key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::vector<std::uint8_t> out;
    if (a->digest) {
        // The digest text replaces the form's bytes in the same buffer, with a line end added, so
        // the code below writes either one without knowing which it is.
        const std::string line = sKivoPubDigest(key.n, form) + "\n";
        out.assign(line.begin(), line.end());
    } else {
        out = tKivoPubForm(key.n, form, a->name != nullptr ? a->name : KIVO_PUB_C_NAME);
    }
    // Goes to standard error because standard output may carry the key's bytes, which a pipe must
    // receive unchanged. The json form holds the fingerprint itself.
    if (form != KIVO_PUB_JSON) {
        std::fprintf(stderr, "%s\n", sKivoKeyLine(key.n).c_str());
    }
    // Built before the wipe below, since it needs the modulus. For the other forms it stays empty
    // and is not printed.
    const KivoJson doc = (form == KIVO_PUB_JSON) ? tKivoPubJson(key.n) : KivoJson();
    vKivoWipeKey(&key);
    int i_ret = KIVOIMG_OK;
    if (a->output != nullptr) {
        const KivoOutFile f = {a->output, out.data(), out.size(), 0U, nullptr, 0U, KIVO_MODE_PUBLIC};
        // The second member is the opposite of --force: an existing file is kept unless the user
        // asked to replace it.
        const KivoOutMode how = {false, !a->force};
        i_ret = iWriteOutputs(&f, 1U, &how);
    }
    // The document on standard output: --format json without -o, or
    // --json (with -o too, as every --json run prints one).
    if (form == KIVO_PUB_JSON && (a->output == nullptr || a->json)) {
        return (i_ret == KIVOIMG_OK) ? iKivoJsonPrint(doc) : i_ret;
    }
    if (a->output != nullptr) {
        return i_ret;
    }
    if (!bWriteStdout(out)) {
        vKivoErr("cannot write to standard output: %s", std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// What the intake made of an image, as members of a document.
void vImgMembers(const char *image, const KivoImg *img, KivoJson *doc)
{
    (*doc)["image"] = image;
    (*doc)["kind"] = img->kind;
    (*doc)["image_size"] = img->img_sz;
    (*doc)["alignment"] = img->align_sz;
    (*doc)["padded_size"] = img->padded_sz;
}

// Prepares an image for a signer elsewhere. The digest printed covers the image bytes plus the
// padding, and --padded writes exactly those bytes, so hashing that file gives the same value.
int iCmdDigest(const Args *a)
{
    if (a->files.size() != 1U) {
        return iUsageError(a, "give exactly one IMAGE");
    }
    if (a->json && a->padded != nullptr && std::strcmp(a->padded, "-") == 0) {
        return iUsageError(a, "--padded - would put the image where the JSON document goes");
    }
    if (a->padded != nullptr) {
        const char *const outs[] = {a->padded};
        const char *const ins[] = {a->files[0]};
        if (iCheckOutputs(outs, 1U, ins, 1U) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    KivoImg img;
    if (iKivoLoadImg(a->files[0], &img) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    int i_ret = (iKivoHashPadded(img.buf, img.img_sz, img.zeros, digest) == 0) ? KIVOIMG_OK : KIVOIMG_ERROR;
    // Describes the padded image as the loaded bytes followed by a number of zeros, with no
    // signature behind them. The path may be null here, and the structure is then not used.
    const KivoOutFile f = {a->padded, img.buf, img.img_sz, img.zeros, nullptr, 0U};
    const bool b_to_stdout = a->padded != nullptr && std::strcmp(a->padded, "-") == 0;
    if (i_ret == KIVOIMG_OK && b_to_stdout) {
        // The padded image is standard output: the digest line goes to standard error.
        std::fflush(stdout);
        // Writes to the file descriptor and so bypasses the buffer of stdout. The flush before it
        // keeps anything already buffered ahead of the image bytes.
        if (!bWritePlaceFile(STDOUT_FILENO, &f)) {
            vKivoErr("cannot write the padded image to standard output: %s", std::strerror(errno));
            i_ret = KIVOIMG_ERROR;
        }
    } else if (i_ret == KIVOIMG_OK && a->padded != nullptr) {
        i_ret = iWriteOutputs(&f, 1U, &KIVO_OUT_PUBLIC);
    }
    if (i_ret == KIVOIMG_OK && a->json) {
        KivoJson doc = tKivoJsonDoc("digest");
        vImgMembers(a->files[0], &img, &doc);
        doc["digest"] = sToHex(digest, sizeof digest);
        if (a->padded != nullptr) {
            doc["padded"] = a->padded;
        }
        i_ret = iKivoJsonPrint(doc);
    } else if (i_ret == KIVOIMG_OK) {
        // With --padded - the image has just gone to standard output, and a line of text there
        // would be added to the image's bytes.
        std::fprintf(b_to_stdout ? stderr : stdout, "%s\n", sToHex(digest, sizeof digest).c_str());
    }
    // Only now, because f points into the image's buffer and the document reads its sizes.
    vKivoFreeImg(&img);
    return i_ret;
}

void vPrintSigned(const char *image, const KivoImg *img, const KivoSignReport *rep, const char *out,
                  const char *sig)
{
    std::printf("%s: %s, %u bytes taken, padded to %u (alignment %u)\n", image, img->kind_text,
                static_cast<unsigned>(img->img_sz), static_cast<unsigned>(img->padded_sz),
                static_cast<unsigned>(img->align_sz));
    std::printf("sha256 of the padded image: %s\n", sToHex(rep->digest, sizeof rep->digest).c_str());
    // passes counts the signatures made for this image, so 2 means that one was thrown away
    // because its first byte was 0x30.
    if (rep->passes > 1U) {
        std::printf("signed %u times: a signature began with 0x30\n", static_cast<unsigned>(rep->passes));
    }
    // OUT is the padded image plus the signature: an image padded to 4096 bytes gives a file of
    // 4096 + 256 = 4352.
    std::printf("signature verified with the device check; wrote %s (%u bytes) and %s (256 bytes)\n", out,
                static_cast<unsigned>(img->padded_sz + KIVO_RSA_BYTES), sig);
}

// What makes the signature, chosen once: attach takes one made elsewhere;
// sign runs the user's program with --signer, asks a token for a key there,
// else raises to the private exponent.
KivoSignerKind eSignerKind(const Args *a, bool b_attach)
{
    // The order of the tests matters. attach comes first, as its signature exists already.
    // --signer comes before the test for a URI, because with an outside program a token URI only
    // supplies the public key and the token must not sign.
    if (b_attach) {
        return KIVO_SIGNER_GIVEN;
    }
    if (a->signer != nullptr) {
        return KIVO_SIGNER_OUTSIDE;
    }
    return bKivoP11IsUri(a->key) ? KIVO_SIGNER_TOKEN : KIVO_SIGNER_EXPONENT;
}

// What a signer holds while the road runs.
struct SignerKeys {
    // The KivoSigner filled by iChooseSigner points into this structure, so it has to stay where
    // it is and outlive the signer. With a token key only the modulus is set.
    KivoKey key;
    KivoP11Key tok;
    // True while the session in tok is open for signing. iLoadKeyArg sets it on the token road and
    // vReleaseSigner clears it.
    bool b_token;
    std::uint8_t given[KIVO_RSA_BYTES];
    KivoOutsideSigner outside;
};

// Only the exponent and the token sign with KEY itself; the other kinds
// check against its public half.
bool bSignsWithKey(KivoSignerKind kind)
{
    // The answer becomes need_private in iLoadKeyArg. For attach or --signer a token is therefore
    // opened for checking only and closed again once its modulus is copied.
    switch (kind) {
    case KIVO_SIGNER_EXPONENT:
    case KIVO_SIGNER_TOKEN:
        return true;
    case KIVO_SIGNER_GIVEN:
    case KIVO_SIGNER_OUTSIDE:
        return false;
    }
    // Reached only for a value outside the enumeration. Leaving default out of the switch lets the
    // compiler warn when a new kind is not handled.
    return false;
}

// --signer's program, arguments and time limit.
int iOutsideSigner(const Args *a, KivoOutsideSigner *outside)
{
    std::uint32_t timeout_s = KIVO_SIGNER_TIMEOUT_DEFAULT_S;
    // Without the option the default limit stays. A value that cannot be used is an error and does
    // not fall back to the default.
    if (a->signer_timeout != nullptr && !bKivoParseSignerTimeout(a->signer_timeout, &timeout_s)) {
        vKivoErr("%s: --signer-timeout %s: give whole seconds from 1 to %u", a->sub->name, a->signer_timeout,
                 static_cast<unsigned>(KIVO_SIGNER_TIMEOUT_MAX_S));
        return KIVOIMG_ERROR;
    }
    *outside = {a->signer, a->signer_args.data(), a->signer_args.size(), timeout_s};
    return KIVOIMG_OK;
}

// The signer of its kind, from the key (and for attach the signature file).
// KIVOIMG_OK, KIVOIMG_INVALID for a signature file of the wrong length, or
// KIVOIMG_ERROR, each after its message.
int iChooseSigner(const Args *a, KivoSignerKind kind, SignerKeys *k, KivoSigner *signer)
{
    // Gives the signer its name for messages and the log, and the one pointer its kind needs. The
    // pointers lead into *k or the command line, so the signer is usable only until
    // vReleaseSigner.
    switch (kind) {
    case KIVO_SIGNER_EXPONENT:
        *signer = tKivoSigner(kind, a->key);
        signer->auth_param_d = k->key.d;
        return KIVOIMG_OK;
    case KIVO_SIGNER_TOKEN:
        *signer = tKivoSigner(kind, k->tok.uri_text);
        signer->token = &k->tok;
        return KIVOIMG_OK;
    case KIVO_SIGNER_GIVEN: {
        *signer = tKivoSigner(kind, a->files[1]);
        signer->given_sig = k->given;
        std::string reason;
        // A wrong length comes back as invalid and not as an error, and travels unchanged through
        // iLoadSigner and iSignRoad, so attach ends with status 1 as verify does.
        const int i_ret = iKivoReadSigFile(a->files[1], k->given, &reason);
        if (i_ret == KIVOIMG_INVALID) {
            vKivoErr("%s: %s", a->files[1], reason.c_str());
        }
        return i_ret;
    }
    case KIVO_SIGNER_OUTSIDE:
        *signer = tKivoSigner(kind, a->signer);
        signer->outside = &k->outside;
        return iOutsideSigner(a, &k->outside);
    }
    vKivoErr("%s: unknown kind of signer (%d)", a->key, static_cast<int>(kind));
    return KIVOIMG_ERROR;
}

// One signed image as members of a document: what was read, what was
// signed, what was written.
KivoJson tSignedMembers(const char *image, const KivoImg *img, const KivoSignReport *rep, const char *out,
                        const char *sig)
{
    KivoJson m;
    vImgMembers(image, img, &m);
    m["digest"] = sToHex(rep->digest, sizeof rep->digest);
    m["signature"] = sToHex(rep->sig, sizeof rep->sig);
    m["passes"] = rep->passes;
    m["out"] = out;
    // The cast makes the addition 64 bits wide, so adding the signature's 256 bytes cannot wrap
    // around in a narrower type.
    m["out_size"] = static_cast<std::uint64_t>(img->padded_sz) + KIVO_RSA_BYTES;
    m["sig"] = sig;
    return m;
}

void vReleaseSigner(SignerKeys *k)
{
    // Clearing the flag means that a second call does not close the session twice. After this the
    // signer's pointers to the private exponent and the token no longer lead to anything usable.
    if (k->b_token) {
        vKivoP11Close(&k->tok);
        k->b_token = false;
    }
    vKivoWipeKey(&k->key);
}

// --deterministic and --allow-raw-rsa for the signer of its kind: the salt
// is kivoimg's, so only a signer that takes kivoimg's encoding can use it.
int iDeterministicSigner(const Args *a, KivoSignerKind kind, SignerKeys *k, KivoSigner *signer)
{
    // Runs last in iLoadSigner because it needs the kind and, for a token, the open session.
    // --allow-raw-rsa without --deterministic is refused, since it would change nothing.
    if (!a->deterministic) {
        return a->allow_raw ? iUsageError(a, "--allow-raw-rsa goes with --deterministic and a key in a token")
                            : KIVOIMG_OK;
    }
    switch (kind) {
    case KIVO_SIGNER_GIVEN:
    case KIVO_SIGNER_OUTSIDE:
        return iUsageError(a, "--deterministic needs kivoimg to choose the salt, and here the signature is made "
                              "elsewhere");
    case KIVO_SIGNER_EXPONENT:
        if (a->allow_raw) {
            return iUsageError(a, "--allow-raw-rsa is for a key in a token; a key file signs deterministically "
                                  "without it");
        }
        break;
    case KIVO_SIGNER_TOKEN:
        if (!a->allow_raw) {
            return iUsageError(a, "--deterministic with a key in a token asks the token for raw RSA "
                                  "(CKM_RSA_X_509), which lets whoever holds the PIN sign anything; most HSM "
                                  "policies forbid it. Give --allow-raw-rsa as well if yours allows it");
        }
        // Asks the token while its session is open, so a key that does not allow raw RSA stops the
        // run before any image is loaded.
        if (iKivoP11CheckRaw(&k->tok) != 0) {
            return KIVOIMG_ERROR;
        }
        break;
    }
    // Set only when every test above has passed; the kinds that cannot use a salt chosen here have
    // returned by now.
    signer->deterministic = true;
    return KIVOIMG_OK;
}

// The key and the signer of its kind, for a road that signs. On failure
// nothing stays open.
int iLoadSigner(const Args *a, KivoSignerKind kind, SignerKeys *k, KivoSigner *signer)
{
    // If this fails the token flag is false and nothing needs releasing, which is why it returns
    // directly while the later steps go through the release below.
    if (iLoadKeyArg(a, bSignsWithKey(kind), &k->tok, &k->key, &k->b_token) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const char *shown = bKivoP11IsUri(a->key) ? k->tok.uri_text : a->key;
    // The expected key and the demo key are tested before a signer is built, so with the wrong key
    // no signature file is read and no signature is made.
    int i_ret = iKivoCheckExpectedKey(a->expect_fp, k->key.n, shown);
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKivoRefuseDemoKey(k->key.n, a->allow_demo, shown);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iChooseSigner(a, kind, k, signer);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iDeterministicSigner(a, kind, k, signer);
    }
    // Also covers the invalid status from a signature file of the wrong length. Callers release
    // the signer only after success.
    if (i_ret != KIVOIMG_OK) {
        vReleaseSigner(k);
    }
    return i_ret;
}

// What every log line of the run shares: the command, the option names, the
// key and who signed (a token's URI without its PIN; no signer arguments).
KivoLogRun tLogRun(const Args *a, const KivoSigner *signer, const SignerKeys *k, const char *key_name)
{
    KivoLogRun run;
    // Null means that the run keeps no log, and vLogHead and iWriteManifestOutputs test for that.
    run.path = pKivoLogPath(a->log);
    KivoLogEntry &b = run.base;
    b.command = a->sub->name;
    for (const char *g : a->given) {
        // Only the names of the options go into the log, not their values, so paths and other
        // arguments do not appear here.
        b.options.push_back(std::string("--") + g);
    }
    b.fingerprint = sKivoFingerprintHex(k->key.n);
    // Reads the token's URI or the program's name through the signer and *k, so this has to run
    // before vReleaseSigner.
    switch (signer->kind) {
    case KIVO_SIGNER_EXPONENT:
        b.signer_kind = "file";
        b.signer = key_name;
        break;
    case KIVO_SIGNER_TOKEN:
        b.signer_kind = "token";
        b.signer = sKivoP11UriWithoutPin(k->tok.uri_text);
        break;
    case KIVO_SIGNER_OUTSIDE:
        b.signer_kind = "program";
        b.signer = signer->outside->program;
        break;
    case KIVO_SIGNER_GIVEN:
        b.signer_kind = "attached";
        b.signer = signer->name;
        break;
    }
    return run;
}

// The chain head after the run's lines, as the next line will carry it.
void vLogHead(const Args *a, const KivoLogRun *run, KivoJson *doc)
{
    // doc may be null when the run is not a --json run, as iReportManifest does it, because only
    // the JSON branch writes to it.
    if (run->path == nullptr) {
        return;
    }
    if (a->json) {
        (*doc)["log_head"] = run->head;
    } else {
        std::printf("log: %s\n", run->head.c_str());
    }
}

// sign and attach: the same road with the signer of their kind.
int iSignRoad(const Args *a, KivoSignerKind kind)
{
    const bool b_given = (kind == KIVO_SIGNER_GIVEN);
    // attach takes IMAGE SIGNATURE OUT SIG and sign takes IMAGE OUT SIG. Counting from the end,
    // OUT is file 2 or 1 and SIG is file 3 or 2, so the lines below serve both.
    const std::size_t want = b_given ? 4U : 3U;
    if (a->key == nullptr) {
        return iUsageError(a, "--key KEY is required");
    }
    if (a->files.size() != want) {
        return iUsageError(a, "wrong number of files");
    }
    const char *image = a->files[0];
    const char *out = a->files[want - 2U];
    const char *sig_file = a->files[want - 1U];
    const char *const outs[] = {out, sig_file};
    const char *const ins[] = {a->key, image, b_given ? a->files[1] : nullptr, a->pass_file, a->pin_file};
    const char *log_path = pKivoLogPath(a->log);
    // The log is appended to during the run, so it must be a different file from every output and
    // every input. All names are compared before a key is loaded.
    if (iCheckOutputs(outs, 2U, ins, 5U) != KIVOIMG_OK ||
        iKivoLogApart(log_path, outs, 2U, "an output") != KIVOIMG_OK ||
        iKivoLogApart(log_path, ins, 5U, "an input") != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    SignerKeys k;
    KivoSigner signer;
    // Returned as it is, so that the invalid status for a signature file of the wrong length
    // becomes exit status 1.
    int i_ret = iLoadSigner(a, kind, &k, &signer);
    if (i_ret != KIVOIMG_OK) {
        return i_ret;
    }
    KivoImg img;
    i_ret = iKivoLoadImg(image, &img);
    if (i_ret == KIVOIMG_OK) {
        // The signer also gets the image itself, not just the digest, because a deterministic salt
        // is made from the key and the image.
        signer.img = img.buf;
        signer.img_len = img.img_sz;
        signer.img_zeros = img.zeros;
        KivoSignReport rep;
        KivoLogRun log = tLogRun(a, &signer, &k, a->key);
        log.base.image = image;
        i_ret = iKivoSignImg(&signer, img.buf, img.img_sz, k.key.n, out, sig_file, &rep, img.zeros, &log);
        KivoJson doc = tKivoJsonDoc(a->sub->name);
        if (i_ret == KIVOIMG_OK && a->json) {
            doc["fingerprint"] = sKivoFingerprintHex(k.key.n);
            doc.update(tSignedMembers(image, &img, &rep, out, sig_file));
            vLogHead(a, &log, &doc);
            // OUT and SIG are already written here; a failure to print still becomes the result of
            // the run.
            i_ret = iKivoJsonPrint(doc);
        } else if (i_ret == KIVOIMG_OK) {
            vPrintKeyLine(k.key.n);
            vPrintSigned(image, &img, &rep, out, sig_file);
            vLogHead(a, &log, &doc);
        }
        vKivoFreeImg(&img);
    }
    vReleaseSigner(&k);
    return i_ret;
}

// The signatures of a manifest's images, made in turn on the one signer.
int iSignHashed(KivoSigner *signer, const std::uint8_t *auth_param_n, std::vector<KivoHashedImg> *hashed,
                std::vector<KivoSignReport> *reps)
{
    // Sized once before the loop. The write step later keeps pointers to the signatures in these
    // reports, so the vector must not grow after that.
    reps->resize(hashed->size());
    for (std::size_t i = 0U; i < hashed->size(); i++) {
        KivoHashedImg &h = (*hashed)[i];
        KivoSignReport &r = (*reps)[i];
        std::memcpy(r.digest, h.digest, sizeof r.digest);
        // One signer serves all images, so its image members have to be set again for each one; a
        // deterministic salt would otherwise come from the wrong image.
        signer->img = h.img.buf;
        signer->img_len = h.img.img_sz;
        signer->img_zeros = h.img.zeros;
        // Stops at the first failure. No output file exists at this point, which is what makes the
        // manifest all or none.
        if (iKivoSignDigest(signer, r.digest, auth_param_n, r.sig, &r.passes) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

// Every OUT and SIG of the run in one all-or-none write, after the log's
// lines (one per image) are synced.
int iWriteManifestOutputs(const KivoManifest *m, const std::vector<KivoHashedImg> &hashed,
                          const std::vector<KivoSignReport> &reps, KivoLogRun *log, bool b_det)
{
    std::vector<KivoOutFile> files;
    std::vector<KivoLogEntry> logged;
    for (std::size_t i = 0U; i < hashed.size(); i++) {
        const KivoImg &img = hashed[i].img;
        // Two entries per image, at 2i and 2i + 1: OUT as image, zeros and signature, then SIG as
        // the signature alone. They borrow names, buffers and signatures, so the manifest, the
        // images and the reports must outlive the write.
        files.push_back({m->images[i].out.c_str(), img.buf, img.img_sz, img.zeros, reps[i].sig, KIVO_RSA_BYTES});
        files.push_back({m->images[i].sig.c_str(), reps[i].sig, KIVO_RSA_BYTES, 0U, nullptr, 0U});
        if (log->path != nullptr) {
            // Points to the pair just added. The next push_back may move the vector, so this
            // pointer is good only during the call.
            logged.push_back(tKivoLogEntry(log->base, m->images[i].image, img.img_sz, reps[i].digest,
                                           &files[files.size() - 2U], 2U, b_det));
        }
    }
    if (iKivoLogAppend(log, logged) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const int i_ret = iWriteOutputs(files.data(), files.size(), &KIVO_OUT_PUBLIC);
    // The log already has its lines when the write fails, so the same entries are handed on as not
    // placed. Without a log the list is empty and there is nothing to correct.
    if (i_ret != KIVOIMG_OK && !logged.empty()) {
        vKivoLogNotPlaced(log, logged);
    }
    return i_ret;
}

int iReportManifest(const Args *a, const KivoManifest *m, const std::string &shown_key,
                    const std::uint8_t *auth_param_n, unsigned jobs, const std::vector<KivoHashedImg> &hashed,
                    const std::vector<KivoSignReport> &reps, const KivoLogRun *log)
{
    if (!a->json) {
        vPrintKeyLine(auth_param_n);
        for (std::size_t i = 0U; i < hashed.size(); i++) {
            const KivoManifestEntry &e = m->images[i];
            vPrintSigned(e.image.c_str(), &hashed[i].img, &reps[i], e.out.c_str(), e.sig.c_str());
        }
        vLogHead(a, log, nullptr);
        return KIVOIMG_OK;
    }
    KivoJson doc = tKivoJsonDoc("sign");
    doc["manifest"] = m->path;
    doc["key"] = shown_key;
    doc["fingerprint"] = sKivoFingerprintHex(auth_param_n);
    doc["jobs"] = jobs;
    // An array from the start, so readers of the document find a list even when the manifest names
    // a single image.
    KivoJson images = KivoJson::array();
    for (std::size_t i = 0U; i < hashed.size(); i++) {
        const KivoManifestEntry &e = m->images[i];
        // Entry i of the manifest, of the hashed images and of the reports belongs to the same
        // image, so the three must keep the same order.
        images.push_back(tSignedMembers(e.image.c_str(), &hashed[i].img, &reps[i], e.out.c_str(), e.sig.c_str()));
    }
    doc["images"] = images;
    vLogHead(a, log, &doc);
    return iKivoJsonPrint(doc);
}

// sign --manifest: one key, every image, all outputs or none.
int iSignManifest(const Args *a)
{
    if (!a->files.empty()) {
        return iUsageError(a, "--manifest takes no file names: the manifest lists them");
    }
    if (a->key != nullptr) {
        return iUsageError(a, "--key does not go with --manifest: the manifest names the key");
    }
    unsigned jobs = uKivoDefaultJobs();
    if (a->jobs != nullptr && !bKivoParseJobs(a->jobs, &jobs)) {
        vKivoErr("sign: -j %s: give a number of threads from 1 to %u", a->jobs, KIVO_MANIFEST_MAX_JOBS);
        return KIVOIMG_ERROR;
    }
    KivoManifest m;
    // The tests run in this order and stop at the first failure. Each image needs two output
    // files, hence twice the number of images.
    if (iKivoReadManifest(a->manifest, &m) != KIVOIMG_OK || iKivoCheckManifest(&m) != KIVOIMG_OK ||
        iKivoRoomForOutputs(2U * m.images.size()) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const char *log_path = pKivoLogPath(a->log);
    const char *const run_ins[] = {a->manifest, m.key.c_str(), a->pass_file, a->pin_file};
    if (iKivoLogApart(log_path, run_ins, 4U, "an input") != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // The files of each image are kept apart from the log as well; the check above covered only
    // those the whole run shares.
    for (const KivoManifestEntry &e : m.images) {
        const char *const outs[] = {e.out.c_str(), e.sig.c_str()};
        const char *const ins[] = {e.image.c_str()};
        if (iKivoLogApart(log_path, outs, 2U, "an output") != KIVOIMG_OK ||
            iKivoLogApart(log_path, ins, 1U, "an input") != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    // A copy whose key comes from the manifest, so that iLoadSigner and eSignerKind work as they
    // do for a key on the command line. The key pointer leads into m, which has to outlive the
    // copy.
    Args ka = *a;
    ka.key = m.key.c_str();
    SignerKeys k;
    KivoSigner signer;
    int i_ret = iLoadSigner(&ka, eSignerKind(&ka, false), &k, &signer);
    if (i_ret != KIVOIMG_OK) {
        return i_ret;
    }
    // The manifest's expected key, besides any on the command line.
    if (!m.expect_fp.empty() &&
        iKivoCheckExpectedKey(m.expect_fp.c_str(), k.key.n, bKivoP11IsUri(ka.key) ? k.tok.uri_text : ka.key) !=
            KIVOIMG_OK) {
        vReleaseSigner(&k);
        return KIVOIMG_ERROR;
    }
    std::vector<KivoHashedImg> hashed;
    std::vector<KivoSignReport> reps;
    // The threads only read and hash. Signing follows in turn on the one signer, which may stand
    // for a single token session.
    i_ret = iKivoHashImages(&m, jobs, &hashed);
    if (i_ret == KIVOIMG_OK) {
        i_ret = iSignHashed(&signer, k.key.n, &hashed, &reps);
    }
    // The public half, for the report once the key is released, and the
    // key's name as it may be shown (a token's URI without its PIN).
    std::uint8_t auth_param_n[KIVO_RSA_BYTES];
    std::memcpy(auth_param_n, k.key.n, sizeof auth_param_n);
    const std::string shown_key = bKivoP11IsUri(m.key.c_str()) ? std::string(k.tok.uri_text) : m.key;
    // Like the copies around it, this takes what later steps need from k and the signer before
    // both are released. It also runs after a failed signature, where the result is simply not
    // used.
    KivoLogRun log = tLogRun(a, &signer, &k, m.key.c_str());
    const bool b_det = signer.deterministic;
    // The private key or the token session is given up before any file is written, as writing and
    // reporting need only the public half.
    vReleaseSigner(&k);
    if (i_ret == KIVOIMG_OK) {
        i_ret = iWriteManifestOutputs(&m, hashed, reps, &log, b_det);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iReportManifest(a, &m, shown_key, auth_param_n, jobs, hashed, reps, &log);
    }
    // Last, because the output entries point into these image buffers until the write is done and
    // the report still reads their sizes.
    vKivoFreeHashed(&hashed);
    return i_ret;
}

int iCmdLogCheck(const Args *a)
{
    // Without a key exactly one file is allowed, the log. With a key there must be at least one
    // signed file after it, which the next test makes sure of.
    if (a->files.empty() || (a->key == nullptr && a->files.size() != 1U)) {
        return iUsageError(a, "give the log FILE (and with --key, the signed files to look for)");
    }
    if (a->key != nullptr && a->files.size() < 2U) {
        return iUsageError(a, "--key KEY goes with signed files to look for in the log");
    }
    std::uint8_t want[SHA256_DIGEST_BYTES];
    // A head has the same form as a fingerprint, a SHA-256 in hexadecimal, so the same parser
    // reads it.
    if (a->head != nullptr && !bKivoParseFingerprint(a->head, want)) {
        return iUsageError(a, "--head takes the 64 hexadecimal digits a run prints after log:");
    }
    KivoKey key;
    if (a->key != nullptr && iLoadCheckKey(a, &key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoLogCheckRun run;
    run.log = a->files[0];
    // Written out again from the parsed bytes, so the comparison does not depend on how the user
    // typed the digits. Empty means that no particular head is required.
    run.head = (a->head != nullptr) ? sToHex(want, sizeof want) : std::string();
    if (a->key != nullptr) {
        run.fingerprint = sKivoFingerprintHex(key.n);
        // The log is searched by fingerprint, so the key itself is no longer needed and goes
        // before the check runs.
        vKivoWipeKey(&key);
        run.signed_files.assign(a->files.begin() + 1, a->files.end());
    }
    run.json = a->json;
    return iKivoLogCheckRun(&run);
}

int iCmdTokens(const Args *a)
{
    if (!a->files.empty()) {
        return iUsageError(a, "takes no file names");
    }
    // The null key means that no single key is asked for: the list covers each slot's token.
    const KivoP11Args p11 = {nullptr, a->pkcs11_module, a->pin_file};
    std::vector<KivoTokenSlot> slots;
    if (iKivoListTokens(&p11, &slots) != 0) {
        return KIVOIMG_ERROR;
    }
    if (a->json) {
        return iKivoJsonPrint(tKivoTokensDoc(slots));
    }
    vKivoPrintTokens(slots);
    return KIVOIMG_OK;
}

int iCmdAttach(const Args *a)
{
    return iSignRoad(a, eSignerKind(a, true));
}

int iCmdSign(const Args *a)
{
    // These options have no effect without --signer, and ignoring them could leave a user
    // believing that an outside program signed.
    if (a->signer == nullptr && (!a->signer_args.empty() || a->signer_timeout != nullptr)) {
        return iUsageError(a, "--signer-arg and --signer-timeout need --signer PROGRAM");
    }
    if (a->manifest == nullptr && a->jobs != nullptr) {
        return iUsageError(a, "-j goes with --manifest FILE");
    }
    // Turned off here before the number of files is looked at, since a manifest run takes none
    // while iSignRoad wants three.
    if (a->manifest != nullptr) {
        return iSignManifest(a);
    }
    return iSignRoad(a, eSignerKind(a, false));
}

// A --json run that did not print its document (a usage error, or a failure
// before the result) ends with the error document.
int iFinish(bool b_json, int i_ret)
{
    // Looks at whether a document was printed and not at the status, so a run that printed its
    // result does not get a second one. A status that already tells of a failure is kept; only a
    // success can be replaced by the result of this print.
    if (b_json && !bKivoJsonPrinted()) {
        const int i_print = iKivoJsonPrint(tKivoJsonError(i_ret));
        return (i_ret == KIVOIMG_OK) ? i_print : i_ret;
    }
    return i_ret;
}

// --json among the arguments, for a command line that cannot be parsed.
bool bWantsJson(int argc, char **argv)
{
    // Starts behind the subcommand and stops at "--", after which everything is a file name. It
    // cannot tell an option from another option's value, so it serves only until the options are
    // parsed.
    for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        if (std::strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

// The run proper; its exit status.
int iRunMain(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs(MAIN_USAGE, stderr);
        return KIVOIMG_ERROR;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        std::fputs(MAIN_USAGE, stdout);
        return KIVOIMG_OK;
    }
    if (first == "--version") {
        std::printf("kivoimg %s\n", KIVOIMG_VERSION);
        return KIVOIMG_OK;
    }
    const bool b_json = bWantsJson(argc, argv);
    // Empty braces set every pointer to null and every flag to false, which the handlers read as
    // not given.
    Args a = {};
    a.sub = pFindSubcommand(argv[1]);
    if (a.sub == nullptr) {
        vKivoErr("unknown subcommand '%s'; see kivoimg --help", argv[1]);
        return iFinish(b_json, KIVOIMG_ERROR);
    }
    // Shifted by one so that the subcommand takes the place of the program name that getopt skips.
    const int i_parse = iParseArgs(argc - 1, argv + 1, &a);
    if (i_parse == KIVOIMG_OK) {
        return KIVOIMG_OK;   // --help
    }
    // Parsing failed, so a.json may not be set yet if --json stood after the faulty option. The
    // scan of the raw arguments decides instead.
    if (i_parse >= 0) {
        return iFinish(b_json, i_parse);
    }
    // Parsed: --json is what the options say (a --signer-arg may be "--json").
    const int i_ret = a.sub->run(&a);
    // The result is not looked at: a failed write leaves the error mark on stdout, and
    // iCloseStdout tests it at the end.
    std::fflush(stdout);
    return iFinish(a.json, i_ret);
}

// Standard output written and closed, or the run fails whatever its result:
// a result that did not reach its reader is no result. (A closed pipe may
// have ended the run by SIGPIPE already, as for other filters.)
int iCloseStdout(int i_ret)
{
    // ferror is needed besides the flush, because an earlier write may have failed and left
    // nothing in the buffer, in which case this flush succeeds.
    const bool b_written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    int err = errno;
    // Some errors show only when the file is closed, so this result counts too. Nothing may be
    // printed to standard output after it.
    const bool b_closed = std::fclose(stdout) == 0;
    // Keeps the errno of the first failure: the one from closing is taken only when the write
    // before it went well.
    if (b_written && !b_closed) {
        err = errno;
    }
    if (!b_written || !b_closed) {
        std::fprintf(stderr, "kivoimg: cannot write to standard output: %s\n", std::strerror(err));
        return KIVOIMG_ERROR;
    }
    return i_ret;
}

}  // namespace

// The order of the steps is part of the contract: the limits are recorded before the process
// changes its own, and the wiping allocator is in place before libcrypto can allocate anything.
// The exit status comes from iCloseStdout, so output that was lost turns a success into an error.
int main(int argc, char **argv)
{
    // Before kivoimg lowers any limit of its own: an outside signer gets these.
    vKivoKeepStartLimits();
    // Before any libcrypto call, and before any secret is read.
    if (iInstallCryptoWipingAlloc() != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    (void)iNoCoreDumpsV10();
    return iCloseStdout(iRunMain(argc, argv));
}
