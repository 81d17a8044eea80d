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

#include "kivoimg/cli/kivoimg_cli.h"
#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_suggest.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/keys/kivoimg_keyguard.h"
#include "kivoimg/keys/kivoimg_mem.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/sign/kivo_p11_hint.h"
#include "kivoimg/sign/kivoimg_manifest.h"
#include "prot/KivoImgGuard.h"

#ifndef KIVOIMG_VERSION
#error "KIVOIMG_VERSION comes from the build: the project's VERSION"
#endif

namespace {

// The main usage: this head, each subcommand row's summary, this tail.
const char *const MAIN_USAGE_HEAD =
    "Usage: kivoimg SUBCOMMAND [OPTIONS] FILES...\n"
    "Companion of KivoImgSignEnTool: make keys, check, inspect and sign kivo images.\n"
    "\n"
    "Subcommands:\n";
const char *const MAIN_USAGE_TAIL =
    "\n"
    "KEY is a configuration file, a PEM public key, a PEM private key (an encrypted one with\n"
    "its passphrase from --pass-file FILE, KIVO_KEY_PASS or a prompt), or for pubkey, verify,\n"
    "info, compare, attach and sign a PKCS#11 URI (pkcs11:token=...;object=...) of a key in a token;\n"
    "only RSA-2048 with public exponent 65537 is accepted. A subcommand that takes a key prints\n"
    "its fingerprint, key: sha256:<SHA-256 of its DER SubjectPublicKeyInfo>.\n"
    "Exit status: 0 success or a valid signature, 1 a signature that does not verify,\n"
    "2 usage errors and unreadable, missing or malformed input.\n"
    "With --json every subcommand prints one JSON document instead (see kivoimg(1)).\n"
    "  kivoimg --help | --version | SUBCOMMAND --help\n";

// Every option, one row each, in the order getopt_long and "did you mean"
// see them: its bit's name (OPT_NAME), its long name, its short letter (0:
// long only), and what it fills in Args: VALUE a value, FLAG a flag it sets,
// LIST a value added to a list, NONE nothing (help prints the usage). A new
// option is one row here and, unless it is NONE, its field in Args.
#define KIVO_OPTIONS(X) \
    X(KEY, "key", 'k', VALUE, key) \
    X(OUTPUT, "output", 'o', VALUE, output) \
    X(FORCE, "force", 'f', FLAG, force) \
    X(HELP, "help", 'h', NONE, none) \
    X(RAW, "raw", 0, FLAG, raw) \
    X(JSON, "json", 0, FLAG, json) \
    X(OPTION, "option", 0, VALUE, option) \
    X(VERSION, "version", 0, VALUE, version) \
    X(PADDED, "padded", 0, VALUE, padded) \
    X(PKCS11_MODULE, "pkcs11-module", 0, VALUE, pkcs11_module) \
    X(PIN_FILE, "pin-file", 0, VALUE, pin_file) \
    X(PASS_FILE, "pass-file", 0, VALUE, pass_file) \
    X(ASK_PASS, "ask-pass", 0, FLAG, ask_pass) \
    X(CONFIG, "config", 0, FLAG, config) \
    X(FORMAT, "format", 0, VALUE, format) \
    X(DIGEST, "digest", 0, FLAG, digest) \
    X(NAME, "name", 0, VALUE, name) \
    X(SIGNER, "signer", 0, VALUE, signer) \
    X(SIGNER_ARG, "signer-arg", 0, LIST, signer_args) \
    X(SIGNER_TIMEOUT, "signer-timeout", 0, VALUE, signer_timeout) \
    X(MANIFEST, "manifest", 0, VALUE, manifest) \
    X(JOBS, "jobs", 'j', VALUE, jobs) \
    X(EXPECT_FP, "expect-fingerprint", 0, VALUE, expect_fp) \
    X(ALLOW_DEMO, "allow-demo-key", 0, FLAG, allow_demo) \
    X(DETERMINISTIC, "deterministic", 0, FLAG, deterministic) \
    X(ALLOW_RAW, "allow-raw-rsa", 0, FLAG, allow_raw) \
    X(LOG, "log", 0, VALUE, log) \
    X(HEAD, "head", 0, VALUE, head)

// Each row's index, then its bit; each subcommand row names the bits it accepts.
enum OptRow : unsigned {
#define KIVO_OPT_ROW(id, long_name, short_name, kind, field) OPT_ROW_##id,
    KIVO_OPTIONS(KIVO_OPT_ROW)
#undef KIVO_OPT_ROW
    OPTION_ROWS
};
static_assert(OPTION_ROWS <= 32U, "an option's bit fits in the subcommand rows' unsigned");
enum OptBit : unsigned {
#define KIVO_OPT_BIT(id, long_name, short_name, kind, field) OPT_##id = 1U << OPT_ROW_##id,
    KIVO_OPTIONS(KIVO_OPT_BIT)
#undef KIVO_OPT_BIT
};
// For a key in a token.
constexpr unsigned OPT_PKCS11 = OPT_PKCS11_MODULE | OPT_PIN_FILE;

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
#define KIVO_GUARD_USAGE                                                                                \
    KIVO_EXPECT_USAGE                                                                                   \
    "      --allow-demo-key      sign with the public demo key of examples/ (refused otherwise)\n"     \
    "      --log FILE            append a line per signature to a signing log (or KIVO_SIGN_LOG)\n"
// For an encrypted PEM private key.
#define KIVO_PASS_USAGE                                                                                 \
    "      --pass-file FILE      an encrypted private key's passphrase, first line of FILE\n"         \
    "                            (else KIVO_KEY_PASS, else a prompt on a terminal)\n"

constexpr Subcommand SUBCOMMANDS[] = {
    {"keygen",
     "  keygen -o NAME [--pass-file FILE | --ask-pass] [--config] [--force]\n"
     "                                   a new RSA-2048 key: NAME.pem, NAME.cfg, NAME.pub.pem\n"
     "  keygen --key pkcs11:...;object=LABEL [-o NAME]\n"
     "                                   a new key pair inside a PKCS#11 token\n",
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
    {"pubkey",
     "  pubkey --key KEY [--format pem|der|modulus|c|json] [--digest] [-o FILE] [--name SYMBOL]\n"
     "                                   the public key in the forms devices and fuses take\n", OPT_KEY | OPT_OUTPUT | OPT_FORCE | OPT_JSON | OPT_FORMAT | OPT_DIGEST | OPT_NAME | OPT_PASS_FILE |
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
    {"verify",
     "  verify --key KEY IMAGE SIG       check SIG over IMAGE, recognised and padded as signing does\n"
     "  verify --key KEY SIGNED          check a signed image (its last 256 bytes sign the rest)\n"
     "  verify --key KEY --raw FILE SIG  check SIG over the bytes of FILE as they are\n", OPT_KEY | OPT_RAW | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE | OPT_EXPECT_FP, iCmdVerify,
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
    {"info",
     "  info FILE [--json] [--key KEY]   what the signing tool sees in FILE, and its map\n",
     OPT_KEY | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE, iCmdInfo,
     "Usage: kivoimg info FILE [--json] [--key KEY]\n"
     "Show the image kind, size, alignment and padded size the signing tool takes from FILE,\n"
     "or why it would refuse it; the fields of a protected header (option 0) at its start;\n"
     "with --key, whether FILE verifies as a signed image. Then the file's form (input, signed\n"
     "output, option-0 output), its payload (the padded image) with its SHA-256, and a table\n"
     "of its regions with offsets and sizes in hexadecimal.\n"
     "  -k, --key KEY   also check FILE as a signed image\n"
     KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"compare",
     "  compare A B [--json] [--key KEY] whether two images carry the same payload\n",
     OPT_KEY | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE, iCmdCompare,
     "Usage: kivoimg compare A B [--json] [--key KEY]\n"
     "Whether A and B carry the same payload, the padded image a signature covers, whatever\n"
     "wraps it: an input, a signed output (padded image and signature) or an option-0 output\n"
     "(576-byte header and padded image). Prints \"same image and signature\", \"same image,\n"
     "different signature\", \"same image\" or \"different images\" with the first offset where\n"
     "the payloads differ. Without --key a file whose length is a padded size plus 256 is\n"
     "taken as signed. Exit status 0 for the same payload, 1 for different ones.\n"
     "  -k, --key KEY   take a file as signed only when its last 256 bytes verify\n"
     KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"key-config",
     "  key-config --key PRIVATE.pem -o CFG [--option 02] [--version 0100] [--force]\n"
     "                                   write a configuration (mode 0600) for KivoImgSignEnTool\n", OPT_KEY | OPT_OPTION | OPT_VERSION | OPT_OUTPUT | OPT_FORCE | OPT_JSON | OPT_PASS_FILE, iCmdKeyConfig,
     "Usage: kivoimg key-config --key PRIVATE.pem -o CFG [--option 02] [--version 0100] [--force]\n"
     "Write a configuration for KivoImgSignEnTool from an RSA-2048 private key (exponent 65537).\n"
     "CFG is created with mode 0600 and never replaces a file unless --force is given.\n"
     "  -k, --key FILE      PEM private key (PKCS#1 or PKCS#8, encrypted or not)\n"
     "  -o, --output CFG    configuration to write\n"
     "      --option HH     PROT_OPTION: 00 (plain header) or 02 (signed; the default)\n"
     "      --version HHHH  IMG_VER, hexadecimal (default 0100)\n"
     "  -f, --force         replace an existing CFG\n" KIVO_JSON_USAGE KIVO_PASS_USAGE},
    {"digest",
     "  digest IMAGE [--padded OUT]      SHA-256 of the padded image, for an outside signer\n", OPT_PADDED | OPT_JSON, iCmdDigest,
     "Usage: kivoimg digest IMAGE [--padded OUT]\n"
     "Print the SHA-256 of the padded image in lower-case hexadecimal: what an outside signer\n"
     "signs with RSASSA-PSS, SHA-256, MGF1-SHA-256, salt length 32, e.g.\n"
     "  openssl pkeyutl -sign -inkey key.pem -pkeyopt rsa_padding_mode:pss \\\n"
     "    -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256 -in digest.bin -out image.sig\n"
     "      --padded OUT   also write the padded image (- for standard output; the digest\n"
     "                     line then goes to standard error)\n" KIVO_JSON_USAGE},
    {"attach",
     "  attach --key KEY IMAGE SIGNATURE OUT SIG [--force]\n"
     "                                   check a signature made elsewhere, then write OUT and SIG\n",
     OPT_KEY | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE | OPT_FORCE | OPT_EXPECT_FP | OPT_ALLOW_DEMO | OPT_DETERMINISTIC |
         OPT_LOG,
     iCmdAttach,
     "Usage: kivoimg attach --key KEY IMAGE SIGNATURE OUT SIG [--force]\n"
     "Check SIGNATURE, made elsewhere over the digest of IMAGE, as verify does; refuse one that\n"
     "begins with 0x30 (sign again); then write OUT (padded image and signature) and SIG\n"
     "exactly as KivoImgSignEnTool option 2 does. Nothing is written when the check fails.\n"
     "  -k, --key KEY   configuration, PEM public key, PEM private key or PKCS#11 URI\n"
     "  -f, --force     take an IMAGE that is a signed or option-0 output as it is\n" KIVO_GUARD_USAGE
         KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"sign",
     "  sign --key KEY IMAGE OUT SIG [--force]\n"
     "                                   sign with a configuration or a PEM private key\n"
     "  sign --signer PROGRAM [--signer-arg ARG]... --key PUBLIC IMAGE OUT SIG [--force]\n"
     "                                   sign with a program of yours in one run\n"
     "  sign --manifest FILE [-j N] [--force]\n"
     "                                   sign many images with one key, all or none\n",
     OPT_KEY | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE | OPT_SIGNER | OPT_SIGNER_ARG | OPT_SIGNER_TIMEOUT |
         OPT_MANIFEST | OPT_JOBS | OPT_FORCE | OPT_EXPECT_FP | OPT_ALLOW_DEMO | OPT_DETERMINISTIC | OPT_ALLOW_RAW |
         OPT_LOG,
     iCmdSign,
     "Usage: kivoimg sign --key KEY IMAGE OUT SIG [--force]\n"
     "       kivoimg sign --signer PROGRAM [--signer-arg ARG]... [--signer-timeout S] --key PUBLIC\n"
     "                    IMAGE OUT SIG [--force]\n"
     "       kivoimg sign --manifest FILE [-j N] [--signer PROGRAM ...] [--force]\n"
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
     "  -f, --force                 sign an IMAGE that is a signed or option-0 output as it is\n"
     "                              (for a manifest: every image)\n"
     "      --deterministic         the salt made from the key and the image: the same OUT and SIG\n"
     "                              from every run (not with --signer)\n"
     "      --allow-raw-rsa         with --deterministic and a token key: the token's raw RSA\n"
     "                              (CKM_RSA_X_509), which signs anything; many HSM policies forbid it\n"
     KIVO_GUARD_USAGE KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"log-check",
     "  log-check FILE [--head HEX] [--key KEY SIGNED...]\n"
     "                                   check a signing log's chain, and find signed files in it\n",
     OPT_KEY | OPT_HEAD | OPT_JSON | OPT_PKCS11 | OPT_PASS_FILE, iCmdLogCheck,
     "Usage: kivoimg log-check FILE [--head HEX] [--key KEY SIGNED...]\n"
     "Check a signing log (sign --log FILE): every line's form and the chain of SHA-256 digests\n"
     "from line to line. Prints the number of lines and the head, or the first broken line\n"
     "(exit 1). The chain shows lines changed, removed or moved inside the log; a log cut\n"
     "short at its end or written again with a fresh chain shows only against a head kept\n"
     "from an earlier run (--head).\n"
     "      --head HEX   the log must end at this head (a run's log: line)\n"
     "  -k, --key KEY    also say whether each SIGNED file (OUT or SIG) is in the log, signed by KEY\n"
     KIVO_JSON_USAGE KIVO_PASS_USAGE KIVO_P11_USAGE},
    {"tokens",
     "  tokens [--pkcs11-module PATH] [--pin-file FILE]\n"
     "                                   the tokens, their RSA key pairs and the URIs for --key\n",
     OPT_PKCS11 | OPT_JSON, iCmdTokens,
     "Usage: kivoimg tokens [--pkcs11-module PATH] [--pin-file FILE]\n"
     "List each slot's token and its RSA key pairs: label, id, bits, fingerprint, whether the\n"
     "token signs with RSA-PSS and allows raw RSA with the key, and the URI to give --key.\n"
     "Private keys show once logged in (a PIN from --pin-file or KIVO_PKCS11_PIN); without a\n"
     "PIN only public objects are listed.\n" KIVO_JSON_USAGE KIVO_P11_USAGE},
};

void vPrintMainUsage(std::FILE *to)
{
    std::fputs(MAIN_USAGE_HEAD, to);
    for (const Subcommand &sub : SUBCOMMANDS) {
        std::fputs(sub.summary, to);
    }
    std::fputs(MAIN_USAGE_TAIL, to);
}

const Subcommand *pFindSubcommand(const char *name)
{
    for (const Subcommand &sub : SUBCOMMANDS) {
        if (std::strcmp(name, sub.name) == 0) {
            return &sub;
        }
    }
    return nullptr;
}

// " did you mean 'NAME'?" for a subcommand close to word, else nothing.
std::string sSubcommandHint(const char *word)
{
    std::vector<const char *> names;
    for (const Subcommand &sub : SUBCOMMANDS) {
        names.push_back(sub.name);
    }
    const char *near = pKivoClosest(word, names.data(), names.size());
    return (near == nullptr) ? std::string() : std::string(" did you mean '") + near + "'?";
}

// One row per option: its names, its bit, and where it goes in Args (a
// value, a value added to a list, or a flag it sets; help has none of them
// and prints the usage).
struct OptionRow {
    const char *long_name;
    char short_name;            // 0: long only
    unsigned bit;
    const char *Args::*value;   // an option with a value
    bool Args::*flag;           // an option without one
    std::vector<const char *> Args::*list;   // an option given once per value
};

// What a row fills in Args, by its kind.
#define KIVO_OPT_FIELDS_VALUE(field) &Args::field, nullptr, nullptr
#define KIVO_OPT_FIELDS_FLAG(field) nullptr, &Args::field, nullptr
#define KIVO_OPT_FIELDS_LIST(field) nullptr, nullptr, &Args::field
#define KIVO_OPT_FIELDS_NONE(field) nullptr, nullptr, nullptr
constexpr OptionRow OPTIONS[] = {
#define KIVO_OPT_TABLE_ROW(id, long_name, short_name, kind, field) \
    {long_name, short_name, OPT_##id, KIVO_OPT_FIELDS_##kind(field)},
    KIVO_OPTIONS(KIVO_OPT_TABLE_ROW)
#undef KIVO_OPT_TABLE_ROW
};
constexpr std::size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

// What getopt_long returns for a row: its short letter, else a number past
// every character.
constexpr int LONG_ONLY_BASE = 256;

int iGetoptVal(std::size_t row)
{
    return (OPTIONS[row].short_name != 0) ? OPTIONS[row].short_name : LONG_ONLY_BASE + static_cast<int>(row);
}

// getopt_long's two tables, made from the rows.
struct GetoptTables {
    std::string shorts;          // ":" first: a missing value returns ':'
    std::vector<option> longs;   // ends in a row of zeros
};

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
        t.longs.push_back({OPTIONS[i].long_name, has_arg, nullptr, iGetoptVal(i)});
    }
    t.longs.push_back({nullptr, 0, nullptr, 0});
    return t;
}

// The row getopt_long answered with; null for none.
const OptionRow *pOptionRow(int c)
{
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
    if (long_index >= 0) {
        return std::string("--") + OPTIONS[long_index].long_name;
    }
    const char *last = argv[optind - 1];
    if (c != '?' && c != ':') {
        return std::string("-") + static_cast<char>(c);
    }
    if (optopt > 0 && optopt < 256 && std::strncmp(last, "--", 2U) != 0) {
        return std::string("-") + static_cast<char>(optopt);
    }
    return last;
}

KivoExit iOptionError(const Args *a, const char *what, const std::string &opt)
{
    vKivoErr("%s: %s option %s; see kivoimg %s --help", a->sub->name, what, opt.c_str(), a->sub->name);
    return KIVOIMG_ERROR;
}

// The options of names that word abbreviates, as a hint: "--a, --b or --c".
// getopt_long refuses an abbreviation of more than one option of the whole
// table, so these are what was meant, not the nearest other name.
std::string sAbbreviated(const std::string &word, const std::vector<const char *> &names)
{
    std::vector<const char *> begun;
    for (const char *name : names) {
        if (!word.empty() && std::strncmp(name, word.c_str(), word.size()) == 0) {
            begun.push_back(name);
        }
    }
    std::string list;
    for (std::size_t i = 0U; i < begun.size(); i++) {
        list += std::string((i == 0U) ? "" : (i + 1U == begun.size()) ? " or " : ", ") + "--" + begun[i];
    }
    return list;
}

// " did you mean --NAME?" for a long option that abbreviates or is close to
// one the subcommand takes, else nothing.
std::string sOptionHint(const Args *a, const std::string &opt)
{
    if (opt.compare(0U, 2U, "--") != 0) {
        return "";
    }
    const std::string word = opt.substr(2U, opt.find('=') - 2U);
    std::vector<const char *> names;
    for (const OptionRow &row : OPTIONS) {
        if ((a->sub->opts & row.bit) != 0U || row.bit == OPT_HELP) {
            names.push_back(row.long_name);
        }
    }
    const std::string begun = sAbbreviated(word, names);
    if (!begun.empty()) {
        return " did you mean " + begun + "?";
    }
    const char *near = pKivoClosest(word, names.data(), names.size());
    return (near == nullptr) ? std::string() : std::string(" did you mean --") + near + "?";
}

KivoExit iUnknownOption(const Args *a, const std::string &opt)
{
    vKivoErr("%s: unknown option %s;%s see kivoimg %s --help", a->sub->name, opt.c_str(),
             sOptionHint(a, opt).c_str(), a->sub->name);
    return KIVOIMG_ERROR;
}

// The option's name among those given, once: what a signing log records.
void vNoteGiven(Args *a, const char *long_name)
{
    for (const char *g : a->given) {
        if (std::strcmp(g, long_name) == 0) {
            return;
        }
    }
    a->given.push_back(long_name);
}

// Parse the subcommand's options, before or after the file names. True to
// go on; false when the run ends here, with *end its status (help printed:
// OK; an error: ERROR).
bool bParseArgs(int argc, char **argv, Args *a, KivoExit *end)
{
    const GetoptTables t = tGetoptTables();
    opterr = 0;
    optind = 1;
    int c;
    int long_index = -1;
    while ((c = getopt_long(argc, argv, t.shorts.c_str(), t.longs.data(), &long_index)) != -1) {
        const OptionRow *row = pOptionRow(c);
        if (c == ':') {
            *end = iOptionError(a, "missing value for", sOptText(c, -1, argv));
            return false;
        }
        if (row == nullptr) {
            *end = iUnknownOption(a, sOptText(c, -1, argv));
            return false;
        }
        if (row->bit == OPT_HELP) {
            std::fputs(a->sub->usage, stdout);
            *end = KIVOIMG_OK;
            return false;
        }
        if ((a->sub->opts & row->bit) == 0U) {
            vKivoErr("%s: option %s does not apply; see kivoimg %s --help", a->sub->name,
                     sOptText(c, long_index, argv).c_str(), a->sub->name);
            *end = KIVOIMG_ERROR;
            return false;
        }
        long_index = -1;
        vNoteGiven(a, row->long_name);
        if (row->value != nullptr) {
            a->*(row->value) = optarg;
        } else if (row->list != nullptr) {
            (a->*(row->list)).push_back(optarg);
        } else {
            a->*(row->flag) = true;
        }
    }
    for (int i = optind; i < argc; i++) {
        a->files.push_back(argv[i]);
    }
    std::uint8_t fp[KIVO_FINGERPRINT_BYTES];
    if (a->expect_fp != nullptr && iKivoExpectedFingerprint(nullptr, a->expect_fp, fp) != KIVOIMG_OK) {
        *end = KIVOIMG_ERROR;
        return false;
    }
    return true;
}

}  // namespace

const char *pCodeFile(const char *name)
{
    return (name != nullptr && std::strchr(name, '/') != nullptr) ? name : nullptr;
}

KivoExit iUsageError(const Args *a, const char *what)
{
    const std::string hint = sKivoUriQuoteHint(a->key, a->files.data(), a->files.size());
    if (!hint.empty()) {
        vKivoErr("%s: %s; %s", a->sub->name, what, hint.c_str());
        return KIVOIMG_ERROR;
    }
    vKivoErr("%s: %s; see kivoimg %s --help", a->sub->name, what, a->sub->name);
    return KIVOIMG_ERROR;
}

// --pkcs11-module and --pin-file belong to a key in a token.
KivoExit iCheckP11Opts(const Args *a)
{
    if ((a->pkcs11_module != nullptr || a->pin_file != nullptr) && !bKivoP11IsUri(a->key)) {
        return iUsageError(a, "--pkcs11-module and --pin-file need a PKCS#11 URI (pkcs11:...) as KEY");
    }
    return KIVOIMG_OK;
}

// KEY: a key file, or a key in a token. For signing (need_private) the
// token's session stays open in *tok for the signing road and *b_token is
// set; for checking only the token key's modulus is kept.
KivoExit iLoadKeyArg(const Args *a, bool need_private, KivoP11Key *tok, KivoKey *key, bool *b_token)
{
    *b_token = false;
    if (iCheckP11Opts(a) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (!bKivoP11IsUri(a->key)) {
        return iKivoLoadKey(a->key, need_private, key, a->pass_file);
    }
    std::memset(key, 0, sizeof *key);
    const KivoP11Args p11 = {a->key, a->pkcs11_module, a->pin_file};
    if (iKivoP11Open(&p11, need_private ? KIVO_P11_FOR_SIGN : KIVO_P11_FOR_VERIFY, tok) != 0) {
        return KIVOIMG_ERROR;
    }
    std::memcpy(key->n, tok->modulus, KIVO_RSA_BYTES);
    if (need_private) {
        *b_token = true;
    } else {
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
KivoExit iLoadCheckKey(const Args *a, KivoKey *key)
{
    KivoP11Key tok;
    bool b_token = false;
    if (iLoadKeyArg(a, false, &tok, key, &b_token) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // A token's URI as it may be shown: without its PIN.
    const char *shown = bKivoP11IsUri(a->key) ? tok.uri_text : a->key;
    if (iKivoCheckExpectedKey(a->expect_fp, key->n, shown) != KIVOIMG_OK) {
        vKivoWipeKey(key);
        return KIVOIMG_ERROR;
    }
    vKivoWarnDemoKey(key->n, shown);
    return KIVOIMG_OK;
}

namespace {

// A --json run that did not print its document (a usage error, or a failure
// before the result) ends with the error document.
KivoExit iFinish(bool b_json, KivoExit i_ret)
{
    if (b_json && !bKivoJsonPrinted()) {
        const KivoExit i_print = iKivoJsonPrint(tKivoJsonError(i_ret));
        return (i_ret == KIVOIMG_OK) ? i_print : i_ret;
    }
    return i_ret;
}

// --json among the arguments, for a command line that cannot be parsed.
bool bWantsJson(int argc, char **argv)
{
    for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        if (std::strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

// The run proper; its exit status.
KivoExit iRunMain(int argc, char **argv)
{
    if (argc < 2) {
        vPrintMainUsage(stderr);
        return KIVOIMG_ERROR;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        vPrintMainUsage(stdout);
        return KIVOIMG_OK;
    }
    if (first == "--version") {
        std::printf("kivoimg %s\n", KIVOIMG_VERSION);
        return KIVOIMG_OK;
    }
    const bool b_json = bWantsJson(argc, argv);
    Args a = {};
    a.sub = pFindSubcommand(argv[1]);
    if (a.sub == nullptr) {
        vKivoErr("unknown subcommand '%s';%s see kivoimg --help", argv[1], sSubcommandHint(argv[1]).c_str());
        return iFinish(b_json, KIVOIMG_ERROR);
    }
    KivoExit i_parse = KIVOIMG_OK;
    if (!bParseArgs(argc - 1, argv + 1, &a, &i_parse)) {
        // --help is no run of its own, and prints no document.
        return (i_parse == KIVOIMG_OK) ? KIVOIMG_OK : iFinish(b_json, i_parse);
    }
    // Parsed: --json is what the options say (a --signer-arg may be "--json").
    vKivoOutputsBesideJson(a.json);
    const KivoExit i_ret = a.sub->run(&a);
    std::fflush(stdout);
    return iFinish(a.json, i_ret);
}

// Standard output written and closed, or the run fails whatever its result:
// a result that did not reach its reader is no result. (A closed pipe may
// have ended the run by SIGPIPE already, as for other filters.)
KivoExit iCloseStdout(KivoExit i_ret)
{
    const bool b_written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    int err = errno;
    const bool b_closed = std::fclose(stdout) == 0;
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

int main(int argc, char **argv)
{
    // Before kivoimg lowers any limit of its own: an outside signer gets these.
    vKivoKeepStartLimits();
    // Before any libcrypto call, and before any secret is read.
    if (iInstallCryptoWipingAlloc() != KIVOIMG_OK) {
        return iExitNumber(KIVOIMG_ERROR);
    }
    (void)iNoCoreDumpsV10();
    return iExitNumber(iCloseStdout(iRunMain(argc, argv)));
}
