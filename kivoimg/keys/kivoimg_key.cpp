// Keys for kivoimg: PEM files, configurations, the one acceptance rule, and writing a configuration.

#include "kivoimg/keys/kivoimg_key.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/secure_wipe.h"
#include "crypto/rsa_pss.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/keys/kivoimg_keycrypt.h"
#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "prot/KivoImgProtCfgFileProc.h"

namespace {

// A key file is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t KEY_FILE_MAX = 1U << 20U;
// Room for a whole configuration: the two numbers take 2 * (15 + 2 * 256 + 1)
// bytes, the lines before them under 256.
static_assert(KIVO_CFG_TEXT_MAX >= 256U + 2U * (15U + 2U * KIVO_RSA_BYTES + 1U), "room for a whole configuration");

enum PemKind { PEM_NONE, PEM_PUBLIC, PEM_PRIVATE, PEM_ENCRYPTED, PEM_OTHER };

// Kind of the first PEM block in text, from its label; the label goes to
// *label. Views only: no copy of a private key's body is made.
PemKind ePemKind(std::string_view text, std::string *label)
{
    constexpr std::string_view BEGIN = "-----BEGIN ";
    const std::size_t at = text.find(BEGIN);
    if (at == std::string_view::npos) {
        return PEM_NONE;
    }
    const std::size_t from = at + BEGIN.size();
    const std::size_t to = text.find("-----", from);
    if (to == std::string_view::npos || to - from > 64U) {
        *label = "?";
        return PEM_OTHER;
    }
    *label = std::string(text.substr(from, to - from));
    const std::size_t end = text.find("-----END " + *label, to);
    const std::string_view block = text.substr(to, end == std::string_view::npos ? std::string_view::npos : end - to);
    // PKCS#8 says so in its label, PKCS#1 in a header line of the block.
    if (*label == "ENCRYPTED PRIVATE KEY" || block.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
        return PEM_ENCRYPTED;
    }
    if (*label == "PRIVATE KEY" || *label == "RSA PRIVATE KEY") {
        return PEM_PRIVATE;
    }
    if (*label == "PUBLIC KEY" || *label == "RSA PUBLIC KEY") {
        return PEM_PUBLIC;
    }
    return PEM_OTHER;
}

std::string_view tText(const KivoSecret &data)
{
    return std::string_view(data.text(), data.size());
}

// Never asks for a passphrase: an encrypted key is refused before decoding,
// and this keeps the decoder from prompting on a terminal all the same.
int iNoPassphrase(char *, int, int, void *)
{
    return -1;
}

std::string sOpensslReason()
{
    const unsigned long e = ERR_peek_last_error();
    const char *r = (e != 0UL) ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return (r != nullptr) ? std::string(" (") + r + ")" : std::string();
}

// Decode the PEM text into an EVP_PKEY; null after a message.
EVP_PKEY *pDecodePem(const char *path, const KivoSecret &data, bool b_private)
{
    EVP_PKEY *pkey = nullptr;
    const int selection = b_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    OSSL_DECODER_CTX *ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, nullptr, selection, nullptr, nullptr);
    if (ctx == nullptr) {
        vKivoErr("%s: cannot set up the key decoder%s", path, sOpensslReason().c_str());
        return nullptr;
    }
    OSSL_DECODER_CTX_set_pem_password_cb(ctx, iNoPassphrase, nullptr);
    const unsigned char *p = data.data();
    std::size_t len = data.size();
    if (OSSL_DECODER_from_data(ctx, &p, &len) != 1 || pkey == nullptr) {
        vKivoErr("%s: malformed PEM key%s", path, sOpensslReason().c_str());
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    OSSL_DECODER_CTX_free(ctx);
    return pkey;
}

// The private exponent as a 256-byte big-endian string; its big number is
// cleared when freed.
bool bGetPrivateExponent(EVP_PKEY *pkey, std::uint8_t *out)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &bn) != 1 || bn == nullptr) {
        return false;
    }
    const bool b_ok = BN_bn2binpad(bn, out, static_cast<int>(KIVO_RSA_BYTES)) == static_cast<int>(KIVO_RSA_BYTES);
    BN_clear_free(bn);
    return b_ok;
}

// One public number of an RSA key, big-endian, as long as it is.
bool bGetNumber(EVP_PKEY *pkey, const char *name, std::vector<std::uint8_t> *out)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 || bn == nullptr) {
        return false;
    }
    out->assign(static_cast<std::size_t>(BN_num_bytes(bn)), 0U);
    BN_bn2bin(bn, out->data());
    BN_free(bn);
    return true;
}

// A public exponent in decimal, for its message.
std::string sDecimal(const std::vector<std::uint8_t> &num)
{
    BIGNUM *bn = BN_bin2bn(num.data(), static_cast<int>(num.size()), nullptr);
    char *dec = (bn != nullptr) ? BN_bn2dec(bn) : nullptr;
    std::string s = (dec != nullptr) ? dec : "?";
    OPENSSL_free(dec);
    BN_free(bn);
    return s;
}

}  // namespace

KivoExit iKivoKeyFromPkey(const char *path, EVP_PKEY *pkey, bool b_private, KivoKey *key)
{
    if (!EVP_PKEY_is_a(pkey, "RSA")) {
        vKivoErr("%s: is not an RSA key (%s); the device checks only RSA-2048", path, EVP_PKEY_get0_type_name(pkey));
        return KIVOIMG_ERROR;
    }
    std::vector<std::uint8_t> n;
    std::vector<std::uint8_t> e;
    if (!bGetNumber(pkey, OSSL_PKEY_PARAM_RSA_E, &e)) {
        vKivoErr("%s: RSA key without a public exponent", path);
        return KIVOIMG_ERROR;
    }
    if (!bGetNumber(pkey, OSSL_PKEY_PARAM_RSA_N, &n)) {
        vKivoErr("%s: cannot take the RSA modulus%s", path, sOpensslReason().c_str());
        return KIVOIMG_ERROR;
    }
    KivoKeyCheck found;
    const KivoKeyFit verdict = eKivoCheckRsaKey(n.data(), n.size(), e.data(), e.size(), &found, key->n);
    if (verdict == KIVO_KEY_NOT_2048) {
        vKivoErr("%s: RSA modulus has %u bits; the device checks only RSA-2048", path, found.n_bits);
        return KIVOIMG_ERROR;
    }
    if (verdict == KIVO_KEY_NOT_65537) {
        vKivoErr("%s: RSA public exponent is %s; the device checks only 65537", path, sDecimal(e).c_str());
        return KIVOIMG_ERROR;
    }
    if (b_private) {
        if (!bGetPrivateExponent(pkey, key->d)) {
            vKivoErr("%s: cannot take the RSA private exponent%s", path, sOpensslReason().c_str());
            return KIVOIMG_ERROR;
        }
        key->has_d = true;
    }
    return KIVOIMG_OK;
}

namespace {

KivoExit iLoadPem(const char *path, const KivoSecret &data, bool need_private, const char *pass_file, KivoKey *key)
{
    std::string label;
    const PemKind kind = ePemKind(tText(data), &label);
    if (kind == PEM_ENCRYPTED) {
        EVP_PKEY *pkey = pKivoDecryptPem(path, data.data(), data.size(), pass_file);
        const KivoExit i_ret = (pkey != nullptr) ? iKivoKeyFromPkey(path, pkey, true, key) : KIVOIMG_ERROR;
        EVP_PKEY_free(pkey);
        return i_ret;
    }
    if (kind == PEM_OTHER) {
        vKivoErr("%s: PEM block \"%s\" is not an RSA key", path, label.c_str());
        return KIVOIMG_ERROR;
    }
    if (kind == PEM_PUBLIC && need_private) {
        vKivoErr("%s: is a public key; signing needs the private key or a configuration", path);
        return KIVOIMG_ERROR;
    }
    const bool b_private = (kind == PEM_PRIVATE);
    EVP_PKEY *pkey = pDecodePem(path, data, b_private);
    if (pkey == nullptr) {
        return KIVOIMG_ERROR;
    }
    const KivoExit i_ret = iKivoKeyFromPkey(path, pkey, b_private, key);
    EVP_PKEY_free(pkey);
    return i_ret;
}

// What the signing tool's reader accepts without a word but a user would
// want to know: one warning each, with the line and the key's name, never a
// value.
void vWarnCfgNotes(const char *path, const CfgReadNotes *notes)
{
    if (notes->b_bom) {
        if (notes->bom_key >= 0) {
            vKivoErr("warning: %s:1: the file begins with a byte order mark, which hides %s on that line from the "
                     "signing tool",
                     path, pcCfgKeyName(static_cast<std::uint32_t>(notes->bom_key)));
        } else {
            vKivoErr("warning: %s:1: the file begins with a byte order mark", path);
        }
    }
    for (std::uint32_t k = 0U; k < CFG_KEY_COUNT; k++) {
        if (notes->changed_line[k] != 0U) {
            vKivoErr("warning: %s:%u: %s is given again with another value; the last one is used", path,
                     static_cast<unsigned>(notes->changed_line[k]), pcCfgKeyName(k));
        }
        if (notes->longer_line[k] != 0U) {
            vKivoErr("warning: %s:%u: a key name longer than %s is read as %s", path,
                     static_cast<unsigned>(notes->longer_line[k]), pcCfgKeyName(k), pcCfgKeyName(k));
        }
    }
}

// A configuration of the signing tool, read by its own reader.
KivoExit iLoadCfg(const char *path, bool need_private, KivoKey *key)
{
    ImgProtParam param;
    vInitImgProtParam(&param);
    KivoKeyCheck found;
    KivoCapture cap;
    if (iCaptureBegin(&cap) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    CfgReadNotes notes;
    const KivoCoreCode cfg = tCoreCode(iProcKIVOImgProtCfgFileNotesV10(path, &param, key->n, &notes));
    std::string text;
    vCaptureEnd(&cap, &text);
    KivoExit i_ret = KIVOIMG_OK;
    if (bCoreOk(cfg)) {
        vWarnCfgNotes(path, &notes);
    }
    if (!bCoreOk(cfg)) {
        vKivoErr("%s: not a valid configuration: %s", path, sCaptureReason(text).c_str());
        i_ret = KIVOIMG_ERROR;
    } else if ((param.cfg_flags & CFG_AUTH_PARAM_N) == 0U) {
        vKivoErr("%s: neither a PEM key nor a configuration with AUTH_PARAM_N", path);
        i_ret = KIVOIMG_ERROR;
    } else if (eKivoCheckRsaKey(key->n, KIVO_RSA_BYTES, nullptr, 0U, &found, key->n) != KIVO_KEY_ACCEPTED) {
        vKivoErr("%s: AUTH_PARAM_N is not a 2048-bit modulus; the device checks only RSA-2048", path);
        i_ret = KIVOIMG_ERROR;
    } else if (need_private && (param.cfg_flags & CFG_AUTH_PARAM_D) == 0U) {
        vKivoErr("%s: configuration has no AUTH_PARAM_D; signing needs the private exponent", path);
        i_ret = KIVOIMG_ERROR;
    } else if ((param.cfg_flags & CFG_AUTH_PARAM_D) != 0U) {
        std::memcpy(key->d, param.auth_param_d, KIVO_RSA_BYTES);
        key->has_d = true;
    }
    secure_wipe(&param, sizeof param);
    return i_ret;
}

// Append "KEY = 0x" + hex of len bytes + newline; false beyond the capacity.
bool bAppendHexLine(KivoSecret *out, const char *key, const std::uint8_t *buf, std::size_t len)
{
    constexpr std::string_view EQ = " = 0x";
    if (!out->bAppend(key, std::strlen(key)) || !out->bAppend(EQ.data(), EQ.size())) {
        return false;
    }
    std::uint8_t *hex = out->pGrow(2U * len);
    if (hex == nullptr) {
        return false;
    }
    vKivoHex(buf, len, reinterpret_cast<char *>(hex));
    return out->bAppend("\n", 1U);
}

}  // namespace

KivoExit iKivoLoadKey(const char *path, bool need_private, KivoKey *key, const char *pass_file)
{
    std::memset(key, 0, sizeof *key);
    KivoSecret data;
    if (iReadWholeSecret(path, "a key file", KEY_FILE_MAX, &data) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const bool b_pem = tText(data).find("-----BEGIN ") != std::string_view::npos;
    const KivoExit i_ret =
        b_pem ? iLoadPem(path, data, need_private, pass_file, key) : iLoadCfg(path, need_private, key);
    if (i_ret != KIVOIMG_OK) {
        vKivoWipeKey(key);
    }
    return i_ret;
}

void vKivoWipeKey(KivoKey *key)
{
    secure_wipe(key, sizeof *key);
}

bool bKivoCfgText(const KivoKey *key, std::uint8_t prot_option, std::uint16_t img_ver, KivoSecret *text)
{
    if (!text->bAllocate(KIVO_CFG_TEXT_MAX)) {
        return false;
    }
    char head[256];
    const int head_len = std::snprintf(head, sizeof head,
                                       "# kivo image protection configuration (made by kivoimg key-config)\n"
                                       "IMG_VER = 0x%04x\nPROT_OPTION = 0x%02x\n"
                                       "# RSA-2048 modulus and private exponent, most significant byte first\n",
                                       static_cast<unsigned>(img_ver), static_cast<unsigned>(prot_option));
    return head_len >= 0 && static_cast<std::size_t>(head_len) < sizeof head &&
           text->bAppend(head, static_cast<std::size_t>(head_len)) &&
           bAppendHexLine(text, "AUTH_PARAM_N", key->n, KIVO_RSA_BYTES) &&
           bAppendHexLine(text, "AUTH_PARAM_D", key->d, KIVO_RSA_BYTES);
}

KivoExit iKivoWriteCfg(const KivoKey *key, std::uint8_t prot_option, std::uint16_t img_ver, const char *path,
                       bool force)
{
    KivoSecret text;
    if (!bKivoCfgText(key, prot_option, img_ver, &text)) {
        vKivoErr("%s: the configuration text does not fit its buffer", path);
        return KIVOIMG_ERROR;
    }
    // A configuration holds the private exponent: mode 0600, and an existing
    // file stays unless the user said to replace it.
    const KivoOutFile f = {path, text.data(), text.size(), 0U, nullptr, 0U};
    const KivoOutMode how = {KivoOutKind::SECRET, !force};
    return iWriteOutputs(&f, 1U, &how);
}
