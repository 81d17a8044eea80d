/*
 * Turns a key file into a fixed-size RSA-2048 record, and turns such a record back into
 * configuration text. A load reads the file whole and looks for a PEM marker: with one, the block
 * is classified by its label and decoded by libcrypto; without one, the signing tool's
 * configuration reader opens the path itself. Plain and encrypted PEM keys meet again in one check
 * of type, size and exponent before any number is copied out. The record is zeroed before a load,
 * and wiped if the load fails after the file was read.
 */
#include "kivoimg/kivoimg_key.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/secure_wipe.h"
#include "kivoimg/kivoimg_keycrypt.h"
#include "kivoimg/kivoimg_util.h"
#include "prot/KivoImgProtCfgFileProc.h"

namespace {

// A key file is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t KEY_FILE_MAX = 1U << 20U;
constexpr int RSA_BITS = 2048;
constexpr unsigned long RSA_PUBLIC_EXPONENT = 65537UL;

// PEM_OTHER also covers a label that has no closing dashes or is longer than 64 characters.
// PEM_NONE does not come up in iLoadPem, because iKivoLoadKey calls it only after finding the same
// BEGIN marker.
enum PemKind { PEM_NONE, PEM_PUBLIC, PEM_PRIVATE, PEM_ENCRYPTED, PEM_OTHER };

// Kind of the first PEM block in text, from its label; the label goes to
// *label.
PemKind ePemKind(const std::string &text, std::string *label)
{
    const std::string begin = "-----BEGIN ";
    const std::size_t at = text.find(begin);
    if (at == std::string::npos) {
        return PEM_NONE;
    }
    const std::size_t from = at + begin.size();
    const std::size_t to = text.find("-----", from);
    if (to == std::string::npos || to - from > 64U) {
        *label = "?";
        return PEM_OTHER;
    }
    *label = text.substr(from, to - from);
    // The block is cut at its own END line, so that an encryption header in a later block of the
    // same file does not count for this one. Without an END line the rest of the text is taken,
    // and the decoder is left to judge it.
    const std::size_t end = text.find("-----END " + *label, to);
    const std::string block = text.substr(to, end == std::string::npos ? std::string::npos : end - to);
    // PKCS#8 says so in its label, PKCS#1 in a header line of the block.
    if (*label == "ENCRYPTED PRIVATE KEY" || block.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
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

// Never asks for a passphrase: an encrypted key is refused before decoding,
// and this keeps the decoder from prompting on a terminal all the same.
int iNoPassphrase(char *, int, int, void *)
{
    // A negative result is the callback's way to report an error; a length of 0 could pass for an
    // empty passphrase.
    return -1;
}

// The newest libcrypto error as " (reason)", or an empty string when there is none, so callers can
// append it to a message as it is. The queue is cleared afterwards, which keeps an old error from
// being blamed for a later failure.
std::string sOpensslReason()
{
    const unsigned long e = ERR_peek_last_error();
    const char *r = (e != 0UL) ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return (r != nullptr) ? std::string(" (") + r + ")" : std::string();
}

// Decode the PEM text into an EVP_PKEY; null after a message.
EVP_PKEY *pDecodePem(const char *path, const std::vector<std::uint8_t> &data, bool b_private)
{
    EVP_PKEY *pkey = nullptr;
    // A private label asks for the whole key pair, since iKivoKeyFromPkey will want the private
    // exponent as well as the modulus.
    const int selection = b_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    OSSL_DECODER_CTX *ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, nullptr, selection, nullptr, nullptr);
    if (ctx == nullptr) {
        vKivoErr("%s: cannot set up the key decoder%s", path, sOpensslReason().c_str());
        return nullptr;
    }
    OSSL_DECODER_CTX_set_pem_password_cb(ctx, iNoPassphrase, nullptr);
    const unsigned char *p = data.data();
    std::size_t len = data.size();
    // pkey is filled in through the context while the data is decoded, so both the result and the
    // pointer are checked.
    if (OSSL_DECODER_from_data(ctx, &p, &len) != 1 || pkey == nullptr) {
        vKivoErr("%s: malformed PEM key%s", path, sOpensslReason().c_str());
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    OSSL_DECODER_CTX_free(ctx);
    return pkey;
}

// One big-number parameter of an RSA key as a 256-byte big-endian string.
bool bGetParam(EVP_PKEY *pkey, const char *name, std::uint8_t *out, bool b_secret)
{
    // Starting from null makes libcrypto allocate the number, so it has to be freed here on each
    // way out that got one.
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 || bn == nullptr) {
        return false;
    }
    // The number is right-aligned and padded with leading zeros: a private exponent of 255 bytes
    // gives out[0] = 0. A number too long for the field gives -1 and thus false.
    const bool b_ok = BN_bn2binpad(bn, out, static_cast<int>(KIVO_RSA_BYTES)) == static_cast<int>(KIVO_RSA_BYTES);
    if (b_secret) {
        BN_clear_free(bn);
    } else {
        BN_free(bn);
    }
    return b_ok;
}

}  // namespace

// Type, size and exponent are checked before the record is touched. The function neither frees
// pkey nor clears key: the caller keeps ownership of the one, and has_d stays as it was for a
// public key, so the record must come in zeroed.
int iKivoKeyFromPkey(const char *path, EVP_PKEY *pkey, bool b_private, KivoKey *key)
{
    if (!EVP_PKEY_is_a(pkey, "RSA")) {
        vKivoErr("%s: is not an RSA key (%s); the device checks only RSA-2048", path, EVP_PKEY_get0_type_name(pkey));
        return KIVOIMG_ERROR;
    }
    const int bits = EVP_PKEY_get_bits(pkey);
    if (bits != RSA_BITS) {
        vKivoErr("%s: RSA modulus has %d bits; the device checks only RSA-2048", path, bits);
        return KIVOIMG_ERROR;
    }
    BIGNUM *e = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1 || e == nullptr) {
        vKivoErr("%s: RSA key without a public exponent", path);
        return KIVOIMG_ERROR;
    }
    // The width is tested first so that BN_get_word is asked only for numbers that fit a word;
    // 65537 itself has 17 bits.
    const bool b_e_ok = BN_num_bits(e) <= 32 && BN_get_word(e) == RSA_PUBLIC_EXPONENT;
    // The decimal text is needed only for the refusal below and must be made before e is freed. It
    // can be null when memory runs out, hence the "?" there.
    char *e_dec = b_e_ok ? nullptr : BN_bn2dec(e);
    BN_free(e);
    if (!b_e_ok) {
        vKivoErr("%s: RSA public exponent is %s; the device checks only 65537", path, e_dec != nullptr ? e_dec : "?");
        OPENSSL_free(e_dec);
        return KIVOIMG_ERROR;
    }
    if (!bGetParam(pkey, OSSL_PKEY_PARAM_RSA_N, key->n, false)) {
        vKivoErr("%s: cannot take the RSA modulus%s", path, sOpensslReason().c_str());
        return KIVOIMG_ERROR;
    }
    if (b_private) {
        if (!bGetParam(pkey, OSSL_PKEY_PARAM_RSA_D, key->d, true)) {
            vKivoErr("%s: cannot take the RSA private exponent%s", path, sOpensslReason().c_str());
            return KIVOIMG_ERROR;
        }
        // Set only once d is complete, so has_d never vouches for a half-filled exponent.
        key->has_d = true;
    }
    return KIVOIMG_OK;
}

namespace {

// An encrypted block goes to pKivoDecryptPem with the passphrase source, the other kinds to
// pDecodePem. In both cases the decoded key is owned here and freed after its numbers are copied.
int iLoadPem(const char *path, const std::vector<std::uint8_t> &data, bool need_private, const char *pass_file,
             KivoKey *key)
{
    std::string text(data.begin(), data.end());
    std::string label;
    const PemKind kind = ePemKind(text, &label);
    // The text was needed only for the label, and it may hold a private key. Indexing the first
    // character is valid because iKivoLoadKey refuses empty files.
    secure_wipe(&text[0], text.size());
    if (kind == PEM_ENCRYPTED) {
        EVP_PKEY *pkey = pKivoDecryptPem(path, data, pass_file);
        const int i_ret = (pkey != nullptr) ? iKivoKeyFromPkey(path, pkey, true, key) : KIVOIMG_ERROR;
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
    // This follows the file, not need_private: a private key loaded for a job that needs only the
    // modulus still fills d and sets has_d.
    const bool b_private = (kind == PEM_PRIVATE);
    EVP_PKEY *pkey = pDecodePem(path, data, b_private);
    if (pkey == nullptr) {
        return KIVOIMG_ERROR;
    }
    const int i_ret = iKivoKeyFromPkey(path, pkey, b_private, key);
    EVP_PKEY_free(pkey);
    return i_ret;
}

// A configuration of the signing tool, read by its own reader.
int iLoadCfg(const char *path, bool need_private, KivoKey *key)
{
    // The reader writes the modulus straight into key->n, while the private exponent arrives in
    // param and is copied only after the checks. Whatever the reader prints is captured, so that a
    // refusal becomes one message naming the file.
    ImgProtParam param;
    vInitImgProtParam(&param);
    KivoCapture cap;
    if (iCaptureBegin(&cap) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::int32_t i4_cfg = iProcKIVOImgProtCfgFileV10(path, &param, key->n);
    std::string text;
    vCaptureEnd(&cap, &text);
    int i_ret = KIVOIMG_OK;
    // The order matters: the flags are looked at only after the reader succeeded, and key->n only
    // after the flags say that it was given.
    if (i4_cfg != 0) {
        vKivoErr("%s: not a valid configuration: %s", path, sCaptureReason(text).c_str());
        i_ret = KIVOIMG_ERROR;
    } else if ((param.cfg_flags & CFG_AUTH_PARAM_N) == 0U) {
        vKivoErr("%s: neither a PEM key nor a configuration with AUTH_PARAM_N", path);
        // The first byte is the most significant, so its top bit tells a full 2048-bit modulus:
        // 0x80 passes, while 0x7f would mean 2047 bits.
        i_ret = KIVOIMG_ERROR;
    } else if ((key->n[0] & 0x80U) == 0U) {
        vKivoErr("%s: AUTH_PARAM_N is not a 2048-bit modulus; the device checks only RSA-2048", path);
        i_ret = KIVOIMG_ERROR;
    } else if (need_private && (param.cfg_flags & CFG_AUTH_PARAM_D) == 0U) {
        vKivoErr("%s: configuration has no AUTH_PARAM_D; signing needs the private exponent", path);
        i_ret = KIVOIMG_ERROR;
    } else if ((param.cfg_flags & CFG_AUTH_PARAM_D) != 0U) {
        std::memcpy(key->d, param.auth_param_d, KIVO_RSA_BYTES);
        key->has_d = true;
    }
    // param can hold the private exponent whatever the verdict was, so the branches above set
    // i_ret instead of returning.
    secure_wipe(&param, sizeof param);
    return i_ret;
}

// Append "KEY = 0x" + hex of len bytes + newline.
void vAppendHexLine(std::vector<char> *out, const char *key, const std::uint8_t *buf, std::size_t len)
{
    static const char DIGITS[] = "0123456789abcdef";
    out->insert(out->end(), key, key + std::strlen(key));
    const char *eq = " = 0x";
    out->insert(out->end(), eq, eq + std::strlen(eq));
    // The high half of each byte comes first: 0xa5 becomes "a5".
    for (std::size_t i = 0U; i < len; i++) {
        out->push_back(DIGITS[buf[i] >> 4U]);
        out->push_back(DIGITS[buf[i] & 15U]);
    }
    out->push_back('\n');
}

// The terminating NUL is left out, so the pieces join into one text.
void vAppendText(std::vector<char> *out, const char *text)
{
    out->insert(out->end(), text, text + std::strlen(text));
}

// A short write moves buf on and the loop sends the rest; an interrupted one is repeated. A result
// of 0 counts as failure, since repeating it might never end.
bool bWriteAllFd(int fd, const char *buf, std::size_t len)
{
    while (len > 0U) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int iKivoLoadKey(const char *path, bool need_private, KivoKey *key, const char *pass_file)
{
    // Zeroing first makes has_d false and gives the later steps a defined record, even when the
    // file cannot be read.
    std::memset(key, 0, sizeof *key);
    std::vector<std::uint8_t> data;
    if (iReadWholeFile(path, "a key file", KEY_FILE_MAX, false, &data) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::string marker = "-----BEGIN ";
    // The marker may stand anywhere in the file, so explanatory text before the PEM block does no
    // harm.
    const bool b_pem = std::search(data.begin(), data.end(), marker.begin(), marker.end()) != data.end();
    int i_ret = b_pem ? iLoadPem(path, data, need_private, pass_file, key) : iLoadCfg(path, need_private, key);
    secure_wipe(data.data(), data.size());
    // A failure can come after n or part of d was stored, so the whole record is wiped.
    if (i_ret != KIVOIMG_OK) {
        vKivoWipeKey(key);
    }
    return i_ret;
}

void vKivoWipeKey(KivoKey *key)
{
    secure_wipe(key, sizeof *key);
}

// d is written without a look at has_d, so the key must have been loaded with its private part.
// The result holds the secret, and the caller has to wipe it.
void vKivoCfgText(const KivoKey *key, std::uint8_t prot_option, std::uint16_t img_ver, std::vector<char> *out)
{
    std::vector<char> &text = *out;
    text.clear();
    // Room for the whole file, so that the buffer holding the private
    // exponent is never reallocated (and a copy left unwiped).
    text.reserve(KIVO_CFG_TEXT_MAX);
    // The argument types fix the widths at four and two digits, so the header is always 172
    // characters and fits.
    char head[256];
    std::snprintf(head, sizeof head,
                  "# kivo image protection configuration (made by kivoimg key-config)\n"
                  "IMG_VER = 0x%04x\nPROT_OPTION = 0x%02x\n"
                  "# RSA-2048 modulus and private exponent, most significant byte first\n",
                  static_cast<unsigned>(img_ver), static_cast<unsigned>(prot_option));
    vAppendText(&text, head);
    // With 256 bytes each of these lines takes 12 + 5 + 512 + 1 = 530 characters, which makes 1232
    // with the header. The reserve above must cover that.
    vAppendHexLine(&text, "AUTH_PARAM_N", key->n, KIVO_RSA_BYTES);
    vAppendHexLine(&text, "AUTH_PARAM_D", key->d, KIVO_RSA_BYTES);
}

int iKivoWriteCfg(const KivoKey *key, std::uint8_t prot_option, std::uint16_t img_ver, const char *path, bool force)
{
    std::vector<char> text;
    vKivoCfgText(key, prot_option, img_ver, &text);
    std::string target = path;
    std::string tmp;
    int fd = -1;
    if (force) {
        // The temporary name lies beside the target, which keeps both on one file system, as
        // rename needs to replace the target in one step.
        std::string tmpl = target + ".kivoimg-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        fd = mkstemp(name.data());   // created with mode 0600
        tmp = name.data();
    } else {
        // O_EXCL makes the check for an existing name and the creation a single step, and it
        // refuses a symbolic link as well.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    int i_ret = KIVOIMG_OK;
    if (fd < 0) {
        if (!force && errno == EEXIST) {
            vKivoErr("%s: already exists; give --force to replace it", path);
        } else {
            vKivoErr("%s: cannot create: %s", path, std::strerror(errno));
        }
        i_ret = KIVOIMG_ERROR;
    } else {
        // The umask may have taken bits from 0600; the owner must be able to read it.
        bool b_ok = fchmod(fd, 0600) == 0 && bWriteAllFd(fd, text.data(), text.size()) && fsync(fd) == 0;
        // Saved at once, because close may change errno. A close error counts only if nothing
        // failed before it.
        int err = errno;
        if (close(fd) != 0 && b_ok) {
            b_ok = false;
            err = errno;
        }
        // The rename comes after fsync and close, so an existing configuration is replaced only by
        // a complete one.
        if (b_ok && force && rename(tmp.c_str(), path) != 0) {
            b_ok = false;
            err = errno;
        }
        if (!b_ok) {
            vKivoErr("%s: cannot write: %s", path, std::strerror(err != 0 ? err : errno));
            // Only the file made here is removed; with force, the old target stays as it was.
            unlink(force ? tmp.c_str() : path);
            i_ret = KIVOIMG_ERROR;
        }
    }
    // Reached on success and failure alike, as the text holds the private exponent.
    secure_wipe(text.data(), text.size());
    return i_ret;
}
