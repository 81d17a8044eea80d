// kivoimg's key subcommands: key-config, keygen, pubkey and tokens.

#include "kivoimg/cli/kivoimg_cli.h"
#include "kivoimg/ground/kivoimg_result.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/keys/kivoimg_keygen.h"
#include "kivoimg/keys/kivoimg_pubkey.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/sign/kivo_p11_keygen.h"
#include "kivoimg/sign/kivoimg_tokens.h"

namespace {

// "HH"/"0xHH" style hexadecimal value of at most max_digits digits.
bool bParseHex(const char *s, unsigned max_digits, unsigned *val)
{
    // Reading s[1] is fine for "0" too, as it is then the terminating null. A bare "0x" leaves no
    // digits and is refused below.
    if ((s[0] == '0') && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
    }
    const std::size_t len = std::strlen(s);
    // The limit counts digits after the prefix, leading zeros included: with four allowed, 0x0102
    // passes and 00102 does not. Callers allow at most four, so the sum below cannot overflow.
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
            // A sign, a space or another character ends the parse. *val is untouched on failure,
            // so a caller's default survives.
            return false;
        }
        // Each digit shifts the earlier ones up by four bits: 0102 goes through 0, 1, 16 and 258,
        // which is 0x0102.
        v = v * 16U + d;
    }
    *val = v;
    return true;
}

// --option and --version of a configuration to write. KIVOIMG_OK, or
// KIVOIMG_ERROR after a message.
KivoExit iParseCfgOpts(const Args *a, unsigned *opt, unsigned *ver)
{
    *opt = 2U;
    *ver = 0x0100U;
    // Option 01 (encrypt and sign) needs parameters a key does not give, and
    // the signing tool refuses it anyway.
    if (a->option != nullptr && (!bParseHex(a->option, 2U, opt) || (*opt != 0U && *opt != 2U))) {
        // The value was parsed before it was judged, so *opt already holds 1 after --option 01.
        // Callers must not use it once this returns an error.
        vKivoErr("%s: --option %s: give 00 or 02 (the signing tool does not support option 01)", a->sub->name,
                 a->option);
        return KIVOIMG_ERROR;
    }
    // Four digits at most keep the version within 0xffff, so the callers' casts to 16 bits lose
    // nothing. Without --version the default 0x0100 stays.
    if (a->version != nullptr && !bParseHex(a->version, 4U, ver)) {
        vKivoErr("%s: --version %s: give up to four hexadecimal digits, e.g. 0102", a->sub->name, a->version);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

}  // namespace

KivoExit iCmdKeyConfig(const Args *a)
{
    if (!a->files.empty()) {
        return iUsageError(a, "takes no file names besides --key and -o");
    }
    if (a->key == nullptr || a->output == nullptr) {
        return iUsageError(a, "--key PRIVATE.pem and -o CFG are required");
    }
    // Refused before outputs are checked or a key is loaded, as this subcommand works from a
    // private key file.
    if (bKivoP11IsUri(a->key)) {
        return iUsageError(a, "a key in a PKCS#11 token stays there; sign with it by kivoimg sign --key pkcs11:...");
    }
    unsigned opt = 0U;
    unsigned ver = 0U;
    if (iParseCfgOpts(a, &opt, &ver) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const char *const outs[] = {a->output};
    // The key and passphrase files are listed as inputs so that CFG is checked against them. The
    // second entry is null without --pass-file.
    const char *const ins[] = {a->key, a->pass_file};
    // A FIFO at CFG is refused before the key and its passphrase are read.
    const KivoOutKind kinds[] = {KivoOutKind::SECRET};
    if (iKivoCheckOutputs(outs, 1U, ins, 2U) != KIVOIMG_OK || iKivoCheckOutputKinds(outs, kinds, 1U) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoKey key;
    if (iKivoLoadKey(a->key, true, &key, a->pass_file) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // The casts are exact: iParseCfgOpts lets through only 0 or 2 for the option and at most
    // 0xffff for the version.
    const KivoExit i_ret =
        iKivoWriteCfg(&key, static_cast<std::uint8_t>(opt), static_cast<std::uint16_t>(ver), a->output, a->force);
    // The item is taken before the wipe, and the wipe comes before the status is looked at, so a
    // failed write does not leave the private key in memory.
    const KivoResultItem key_item = tKeyItem(key.n);
    vKivoWipeKey(&key);
    if (i_ret != KIVOIMG_OK) {
        return i_ret;
    }
    // The buffer holds only the fixed wording with two and four hexadecimal digits. The file name,
    // which may be long, is joined as a std::string below and cannot be cut off.
    char line[128];
    std::snprintf(line, sizeof line, ": configuration written (PROT_OPTION 0x%02x, IMG_VER 0x%04x, mode 0600)\n", opt,
                  ver);
    // The document gets the option and version as numbers, not as hexadecimal text: 0x0100 goes in
    // as 256. The text line hangs on the last item, so it follows the key line.
    const KivoResult r = {key_item, {"config", a->output, ""}, {"prot_option", opt, ""}, {"img_ver", ver, ""},
                          {"mode", "0600", a->output + std::string(line)}};
    return iPrintResult(r, a->json, tKivoJsonDoc("key-config"));
}

namespace {

// keygen --key pkcs11:...: the pair is made in the token; -o writes its
// public key.
KivoExit iCmdKeygenToken(const Args *a)
{
    // These options shape a key file. They are refused, not ignored, so nobody believes a
    // passphrase or configuration was applied to the token's key.
    if (a->option != nullptr || a->version != nullptr || a->config || a->pass_file != nullptr || a->ask_pass) {
        return iUsageError(a, "a key made in a token has no key file: --option, --version, --config, --pass-file "
                              "and --ask-pass do not apply");
    }
    // Without -o this is an empty string that is never used as a path: each use below first tests
    // a->output.
    const std::string pub = (a->output != nullptr) ? sKivoKeygenPath(a->output, ".pub.pem") : std::string();
    const char *const outs[] = {pub.c_str()};
    // The PIN file and the module are inputs of this run, so the public key must not be written
    // over them. A module given by bare name is null here.
    const char *const ins[] = {a->pin_file, pCodeFile(a->pkcs11_module)};
    // Done before the token is touched, because a pair made there stays even if its public key
    // cannot be written afterwards.
    if (a->output != nullptr && (iKivoCheckOutputs(outs, 1U, ins, 2U) != KIVOIMG_OK ||
                                 iKivoRefuseExisting(outs, 1U, a->force) != KIVOIMG_OK)) {
        return KIVOIMG_ERROR;
    }
    KivoP11NewKey made;
    const KivoP11Args p11 = {a->key, a->pkcs11_module, a->pin_file};
    // Success is 0 here, as the call is not compared with a KivoExit value.
    if (iKivoP11Keygen(&p11, &made) != 0) {
        return KIVOIMG_ERROR;
    }
    // The key line first: the pair exists in the token whatever follows.
    const KivoResultItem key_item = tKeyItem(made.modulus);
    if (!a->json) {
        std::fputs(key_item.text.c_str(), stdout);
    }
    // The name was checked earlier, but writing can still fail. The message then gives the way to
    // fetch the public key, so that no second pair need be made.
    if (a->output != nullptr && iKivoWritePubPem(made.modulus, pub, a->force) != KIVOIMG_OK) {
        vKivoErr("the key pair stays in the token all the same (%s); write %s with kivoimg pubkey --key URI -o",
                 made.uri_text, pub.c_str());
        return KIVOIMG_ERROR;
    }
    // The key line was printed above in text mode, so its text is left out here to avoid printing
    // it twice.
    KivoResult r = {{key_item.member, key_item.value, ""}, {"token_key", made.uri_text, ""}};
    if (a->output != nullptr) {
        r.push_back({"public_key", pub, ""});
    }
    // The sentence goes on whichever item is last: public_key with -o, token_key without.
    r.back().text = std::string("key pair made in the token (") + made.uri_text + ")" +
                    (a->output != nullptr ? "; wrote " + pub + " (public key, mode 0644)" : "") + "\n";
    return iPrintResult(r, a->json, tKivoJsonDoc("keygen"));
}

// The passphrase of a new key file and whether NAME.cfg is written.
// KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iKeygenPass(const Args *a, KivoPass *pass, bool *b_pass, bool *b_cfg)
{
    if (a->pass_file != nullptr && a->ask_pass) {
        return iUsageError(a, "give --pass-file FILE or --ask-pass, not both");
    }
    if (iKivoGetNewPass(a->pass_file, a->ask_pass, pass, b_pass) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    *b_cfg = !*b_pass || a->config;
    // NAME.cfg is written when there is no passphrase, or when --config asks for it. With a
    // passphrase and no --config, --option and --version would have no effect, so they are
    // refused. The passphrase has been read by now; the caller wipes it on this path too.
    if (!*b_cfg && (a->option != nullptr || a->version != nullptr)) {
        return iUsageError(a, "--option and --version shape NAME.cfg, which an encrypted key leaves out unless "
                              "--config is given");
    }
    return KIVOIMG_OK;
}

// What keygen made, as text or as the document.
KivoExit iReportKeygen(const Args *a, const std::uint8_t *n, bool b_pass, bool b_cfg)
{
    // The names come from the same function and NAME that iCmdKeygenFiles used, so the report
    // matches the files written.
    const std::string priv = sKivoKeygenPath(a->output, ".pem");
    const std::string cfg = sKivoKeygenPath(a->output, ".cfg");
    const std::string pub = sKivoKeygenPath(a->output, ".pub.pem");
    const std::string line = "wrote " + priv + " (private key, " + (b_pass ? "AES-256 encrypted" : "not encrypted") +
                             ", mode 0600)" + (b_cfg ? ", " + cfg + " (configuration, mode 0600)" : "") + ", " + pub +
                             " (public key, mode 0644)\n";
    KivoResult r = {tKeyItem(n), {"private_key", priv, ""}, {"encrypted", b_pass, ""}};
    if (b_cfg) {
        r.push_back({"config", cfg, ""});
    }
    // The sentence about all the files hangs on the last item, so in text it comes after the key
    // line.
    r.push_back({"public_key", pub, line});
    return iPrintResult(r, a->json, tKivoJsonDoc("keygen"));
}

// Once the names are built, the steps are chained through i_ret instead of returning early, so
// each path reaches the wipes of the passphrase and the key at the end. A new step should join the
// chain.
KivoExit iCmdKeygenFiles(const Args *a)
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
    // outs and kinds are matched by index and must keep the same order: private key,
    // configuration, public key.
    const char *const outs[] = {priv.c_str(), cfg.c_str(), pub.c_str()};
    const char *const ins[] = {a->pass_file};
    KivoPass pass;
    bool b_pass = false;
    bool b_cfg = true;
    // Files in the way are refused before a passphrase is asked for, and
    // NAME.cfg once it is known whether it is written.
    const char *const wanted[] = {priv.c_str(), pub.c_str(), cfg.c_str()};
    const KivoOutKind kinds[] = {KivoOutKind::SECRET, KivoOutKind::SECRET, KivoOutKind::PUBLIC};
    // All three names are checked, NAME.cfg included, although it is not yet known whether that
    // file will be written.
    KivoExit i_ret = iKivoCheckOutputs(outs, 3U, ins, 1U);
    if (i_ret == KIVOIMG_OK) {
        // A FIFO at NAME.pem is refused as such, not as a file --force would replace.
        i_ret = iKivoCheckOutputKinds(outs, kinds, 3U);
    }
    if (i_ret == KIVOIMG_OK) {
        // Only the first two entries of wanted, which are written in either case. NAME.cfg stands
        // last there so that wanted + 2 can pick it alone later.
        i_ret = iKivoRefuseExisting(wanted, 2U, a->force);
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iKeygenPass(a, &pass, &b_pass, &b_cfg);
    }
    if (i_ret == KIVOIMG_OK) {
        // If NAME.cfg is to be written, --force decides about an existing one. If not, the other
        // check runs, and it is not given --force.
        i_ret = b_cfg ? iKivoRefuseExisting(wanted + 2, 1U, a->force) : iKivoRefuseStaleCfg(cfg.c_str());
    }
    KivoKey key;
    // Zeroed because the wipe at the end runs even when an earlier step failed and no key was
    // made.
    std::memset(&key, 0, sizeof key);
    if (i_ret == KIVOIMG_OK) {
        // The plan only points to the passphrase, so pass must not be wiped before
        // iKivoKeygenFiles returns. A null pointer stands for an unencrypted key.
        const KivoKeygenPlan plan = {a->output, b_pass ? &pass : nullptr, b_cfg, static_cast<std::uint8_t>(opt),
                                     static_cast<std::uint16_t>(ver), a->force};
        i_ret = iKivoKeygenFiles(&plan, &key);
    }
    vKivoWipePass(&pass);
    // Only this pair of choices needs the warning: the passphrase protects NAME.pem, while
    // NAME.cfg beside it holds the same secret in the open. Without a passphrase the user already
    // gets an unencrypted key file.
    if (i_ret == KIVOIMG_OK && b_pass && b_cfg) {
        vKivoErr("warning: %s holds the private exponent unencrypted; keep it off shared disks", cfg.c_str());
    }
    if (i_ret == KIVOIMG_OK) {
        i_ret = iReportKeygen(a, key.n, b_pass, b_cfg);
    }
    vKivoWipeKey(&key);
    return i_ret;
}

}  // namespace

KivoExit iCmdKeygen(const Args *a)
{
    if (!a->files.empty()) {
        return iUsageError(a, "takes no file names; -o NAME names the files");
    }
    // Here --key says where to make a key, not which one to read, so a file name is refused.
    if (a->key != nullptr && !bKivoP11IsUri(a->key)) {
        return iUsageError(a, "--key names a PKCS#11 token to make the key in (pkcs11:token=...;object=LABEL)");
    }
    if (a->key == nullptr && (a->pkcs11_module != nullptr || a->pin_file != nullptr)) {
        return iUsageError(a, "--pkcs11-module and --pin-file need a PKCS#11 URI (pkcs11:...) as --key");
    }
    // The tests above leave a->key either null or a token URI, so a null test is enough to choose.
    return (a->key != nullptr) ? iCmdKeygenToken(a) : iCmdKeygenFiles(a);
}

namespace {

// pubkey's form from --format and --json. KIVOIMG_OK or KIVOIMG_ERROR.
KivoExit iPubkeyForm(const Args *a, std::int32_t *form)
{
    *form = KIVO_PUB_PEM;
    if (a->format != nullptr && !bKivoPubForm(a->format, form)) {
        vKivoErr("pubkey: --format %s: give pem, der, modulus, c or json", a->format);
        return KIVOIMG_ERROR;
    }
    // --json with --format json is accepted, as both ask for the same form.
    if (a->json && a->format != nullptr && *form != KIVO_PUB_JSON) {
        return iUsageError(a, "--json is --format json; leave out the other --format");
    }
    if (a->json) {
        *form = KIVO_PUB_JSON;
    }
    // This and the --name test must follow the --json step, since they judge the final form. For
    // example, --json --name X is refused because the form is json by then.
    if (a->digest && *form == KIVO_PUB_JSON) {
        return iUsageError(a, "--digest is not for json: the document holds every digest");
    }
    if (a->name != nullptr && *form != KIVO_PUB_C) {
        return iUsageError(a, "--name names the C header's symbols; give --format c");
    }
    if (a->name != nullptr && !bKivoCIdentifier(a->name)) {
        vKivoErr("pubkey: --name %s: give a C identifier (letters, digits and _, not first a digit nor _, no __, not "
                 "a keyword, main, or a name the compilers predefine such as linux or unix)",
                 a->name);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

bool bWriteStdout(const std::vector<std::uint8_t> &bytes)
{
    // The flush is part of the test: fwrite may only fill the buffer, and a full disk then shows
    // first when it is flushed.
    return std::fwrite(bytes.data(), 1U, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

}  // namespace

KivoExit iCmdPubkey(const Args *a)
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
        // Every file this run may read is listed, so -o is checked against each before the key is
        // loaded. Options not given leave null entries.
        const char *const ins[] = {a->key, a->pass_file, a->pin_file, pCodeFile(a->pkcs11_module)};
        if (iKivoCheckOutputs(outs, 1U, ins, 4U) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    KivoKey key;
    if (iLoadCheckKey(a, &key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::vector<std::uint8_t> out;
    // The digest line takes the place of the key's bytes in out, so the writing below handles both
    // alike.
    if (a->digest) {
        const std::string line = sKivoPubDigest(key.n, form) + "\n";
        out.assign(line.begin(), line.end());
    } else {
        out = tKivoPubForm(key.n, form, a->name != nullptr ? a->name : KIVO_PUB_C_NAME);
    }
    // The key line goes to standard error, which leaves standard output with nothing but the key
    // or digest, ready for a pipe.
    if (form != KIVO_PUB_JSON) {
        std::fprintf(stderr, "%s\n", sKivoKeyLine(key.n).c_str());
    }
    // Taken before the wipe because it needs the modulus. For the other forms it stays empty and
    // is not read.
    const KivoResult r = (form == KIVO_PUB_JSON) ? tKivoPubResult(key.n) : KivoResult();
    vKivoWipeKey(&key);
    KivoExit i_ret = KIVOIMG_OK;
    if (a->output != nullptr) {
        const KivoOutFile f = {a->output, out.data(), out.size(), 0U, nullptr, 0U, KIVO_MODE_PUBLIC};
        const KivoOutMode how = {KivoOutKind::PUBLIC, !a->force};
        i_ret = iWriteOutputs(&f, 1U, &how);
    }
    // The document on standard output: --format json without -o, or
    // --json (with -o too, as every --json run prints one).
    if (form == KIVO_PUB_JSON && (a->output == nullptr || a->json)) {
        // With --format json -o F only the file is written; with --json -o F the document is
        // printed as well. A failed write returns its own status and prints no document.
        return (i_ret == KIVOIMG_OK) ? iPrintResult(r, true, tKivoJsonDoc("pubkey")) : i_ret;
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

KivoExit iCmdTokens(const Args *a)
{
    if (!a->files.empty()) {
        return iUsageError(a, "takes no file names");
    }
    // No key is named, since this lists tokens and does not open a particular key.
    const KivoP11Args p11 = {nullptr, a->pkcs11_module, a->pin_file};
    std::vector<KivoTokenSlot> slots;
    if (iKivoListTokens(&p11, &slots) != 0) {
        return KIVOIMG_ERROR;
    }
    return iPrintResult(tKivoTokensResult(slots), a->json, tKivoJsonDoc("tokens"));
}
