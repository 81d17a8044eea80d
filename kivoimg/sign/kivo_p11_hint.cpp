// What a token look-up saw: its tokens, its keys, its module; and the hint to quote a URI.

#include "kivoimg/sign/kivo_p11_hint.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/sign/kivo_p11_inner.h"

namespace {

// Entries named in one message; a module with many tokens gets a count.
constexpr std::size_t SEEN_MAX = 8U;
// Compared byte for byte at the start of an argument, so a URI written "PKCS11:" is not taken for
// one.
constexpr const char *URI_SCHEME = "pkcs11:";
constexpr const char *CLIENT_MODULE = "p11-kit-client";
constexpr const char *SERVER_ADDRESS_ENV = "P11_KIT_SERVER_ADDRESS";
constexpr const char *PIN_ATTR = "pin-value=";

// items holds the entries to name and total counts all that were seen, so total must not be less
// than items.size(). With 8 items and a total of 11 the text ends in "and 3 more".
std::string sList(const char *what, const std::vector<std::string> &items, std::size_t total)
{
    if (total == 0U) {
        return std::string("no ") + what + " seen";
    }
    std::string out = std::string(what) + " seen: ";
    for (std::size_t i = 0U; i < items.size(); i++) {
        out += (i == 0U ? "" : ", ") + items[i];
    }
    if (total > items.size()) {
        out += " and " + std::to_string(total - items.size()) + " more";
    }
    return out;
}

// One attribute as bytes; empty when the object does not show it.
std::vector<std::uint8_t> tAttr(CK_FUNCTION_LIST *mod, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE obj,
                                CK_ATTRIBUTE_TYPE type)
{
    // The first call passes no buffer and only asks for the length, which the second call then
    // fills. The length comes from the token, so it is bounded to 1024 bytes before anything is
    // allocated from it.
    CK_ATTRIBUTE a = {type, nullptr, 0U};
    if (mod->C_GetAttributeValue(session, obj, &a, 1U) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        a.ulValueLen > 1024U) {
        return {};
    }
    std::vector<std::uint8_t> v(a.ulValueLen);
    a.pValue = v.data();
    if (mod->C_GetAttributeValue(session, obj, &a, 1U) != CKR_OK) {
        return {};
    }
    return v;
}

// The objects of one class in the session, up to room.
std::vector<CK_OBJECT_HANDLE> tObjects(CK_FUNCTION_LIST *mod, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls)
{
    CK_ATTRIBUTE tmpl = {CKA_CLASS, &cls, sizeof cls};
    // One batch of 64 handles is the limit for each class: objects past it are neither listed nor
    // counted by sKivoP11KeysSeen.
    std::vector<CK_OBJECT_HANDLE> found(64U);
    CK_ULONG count = 0U;
    if (mod->C_FindObjectsInit(session, &tmpl, 1U) != CKR_OK) {
        return {};
    }
    // A failed fetch sets count to 0 instead of returning, so that C_FindObjectsFinal still runs.
    // A session holds one search at a time, and one left open would make the next
    // C_FindObjectsInit fail.
    if (mod->C_FindObjects(session, found.data(), found.size(), &count) != CKR_OK) {
        count = 0U;
    }
    (void)mod->C_FindObjectsFinal(session);
    found.resize(count);
    return found;
}

// A URI as the user typed it, for a hint: the value of every pin-value=
// is left out (up to the next ';', '&' or the end), as in every message.
std::string sUriWithoutPin(const char *uri)
{
    std::string out = uri;
    const std::size_t attr_len = std::strlen(PIN_ATTR);
    // The search resumes just behind the attribute name, where the replacement text now stands;
    // that text contains no "pin-value=", so the loop moves on and ends.
    // "pkcs11:pin-value=1234;object=K" becomes "pkcs11:pin-value=(not shown);object=K".
    for (std::size_t at = out.find(PIN_ATTR); at != std::string::npos; at = out.find(PIN_ATTR, at + attr_len)) {
        const std::size_t value = at + attr_len;
        const std::size_t end = out.find_first_of(";&", value);
        out.replace(value, (end == std::string::npos) ? std::string::npos : end - value, "(not shown)");
    }
    return out;
}

}  // namespace

std::string sP11Text(const unsigned char *field, std::size_t len)
{
    // Only blanks at the end are dropped, so "MY KEY  " gives "MY KEY" and a field of blanks gives
    // "". With len 0 the field is never read, which lets callers pass the data() of an empty
    // vector.
    while (len > 0U && field[len - 1U] == ' ') {
        len--;
    }
    std::string out;
    for (std::size_t i = 0U; i < len; i++) {
        out += (field[i] >= 0x20U && field[i] < 0x7FU) ? static_cast<char>(field[i]) : '?';
    }
    return out;
}

std::string sKivoP11TokensSeen(CK_FUNCTION_LIST *mod, const CK_SLOT_ID *slots, CK_ULONG count)
{
    std::vector<std::string> items;
    std::size_t total = 0U;
    for (CK_ULONG i = 0U; i < count; i++) {
        CK_TOKEN_INFO tok;
        // A slot whose token information cannot be read is left out of the total as well, so "no
        // tokens seen" can also mean that each read failed.
        if (mod->C_GetTokenInfo(slots[i], &tok) != CKR_OK) {
            continue;
        }
        total++;
        if (items.size() < SEEN_MAX) {
            // The label is set when a token is initialised, so before that there is no name worth
            // showing.
            const bool b_init = (tok.flags & CKF_TOKEN_INITIALIZED) != 0U;
            items.push_back(b_init ? "\"" + sP11Text(tok.label, sizeof tok.label) + "\" (serial " +
                                         sP11Text(tok.serialNumber, sizeof tok.serialNumber) + ")"
                                   : std::string("a token not initialised"));
        }
    }
    return sList("tokens", items, total);
}

std::string sKivoP11KeysSeen(CK_FUNCTION_LIST *mod, CK_SESSION_HANDLE session)
{
    std::vector<std::string> items;
    std::size_t total = 0U;
    // Private keys come first and take the places first: with 6 private and 6 public keys, all 6
    // private and 2 public ones are named, then "and 4 more". Private objects show only in a
    // session that is logged in, so the list depends on the state of the session passed in.
    for (CK_OBJECT_CLASS cls : {static_cast<CK_OBJECT_CLASS>(CKO_PRIVATE_KEY), static_cast<CK_OBJECT_CLASS>(CKO_PUBLIC_KEY)}) {
        for (CK_OBJECT_HANDLE obj : tObjects(mod, session, cls)) {
            total++;
            // Past the limit the key still counts towards the total, but its attributes are not
            // fetched from the token.
            if (items.size() >= SEEN_MAX) {
                continue;
            }
            const std::vector<std::uint8_t> label = tAttr(mod, session, obj, CKA_LABEL);
            const std::vector<std::uint8_t> id = tAttr(mod, session, obj, CKA_ID);
            // A missing label and an empty one both show as "", and a missing or empty id as
            // "none", because tAttr returns an empty vector in either case.
            items.push_back(std::string(cls == CKO_PRIVATE_KEY ? "private " : "public ") + "\"" +
                            sP11Text(label.data(), label.size()) + "\" (id " +
                            (id.empty() ? std::string("none") : sToHex(id.data(), id.size())) + ")");
        }
    }
    return sList("keys", items, total);
}

std::string sKivoP11ModuleSeen(const char *path)
{
    if (path == nullptr) {
        return "module: p11-kit's proxy of the registered modules (--pkcs11-module PATH names another)";
    }
    std::string out = std::string("module: ") + path;
    // Matched anywhere in the path, so directory, suffix and version endings do not matter.
    if (std::strstr(path, CLIENT_MODULE) != nullptr) {
        const char *addr = std::getenv(SERVER_ADDRESS_ENV);
        // An address set to the empty string is reported like one that is not set.
        out += (addr == nullptr || addr[0] == '\0')
                   ? std::string("; ") + SERVER_ADDRESS_ENV + " is not set, so the client reaches no server"
                   : std::string("; ") + SERVER_ADDRESS_ENV + " is " + addr;
    }
    return out;
}

std::string sKivoUriQuoteHint(const char *key, const char *const *files, std::size_t n_files)
{
    const std::string quote = "quote the PKCS#11 URI: the shell cuts it at an unquoted ';' (--key "
                              "'pkcs11:token=...;object=...')";
    // File arguments are looked at before the key, and the first one that begins with the scheme
    // decides the message; key is then not examined.
    for (std::size_t i = 0U; i < n_files; i++) {
        if (std::strncmp(files[i], URI_SCHEME, std::strlen(URI_SCHEME)) == 0) {
            return sUriWithoutPin(files[i]) + " is a PKCS#11 URI among the file names: give it with --key, and " + quote;
        }
    }
    const bool b_uri = key != nullptr && std::strncmp(key, URI_SCHEME, std::strlen(URI_SCHEME)) == 0;
    // What the shell leaves of "pkcs11:token=A;object=B" is "pkcs11:token=A", with no ';' and no
    // object= or id=. A URI that still has a ';' was not cut at its first one, and
    // "pkcs11:object=B" names its key already, so neither gets a hint.
    if (b_uri && std::strchr(key, ';') == nullptr && std::strstr(key, "object=") == nullptr &&
        std::strstr(key, "id=") == nullptr) {
        return "the URI " + sUriWithoutPin(key) + " names no object= or id=; if it was cut, " + quote;
    }
    return "";
}
