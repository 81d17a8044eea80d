// Listing tokens: slots, token information, login, the RSA key objects and their URIs.

#include "kivoimg/sign/kivoimg_tokens.h"

#include <cstdio>
#include <cstring>

#include <p11-kit/uri.h>

#include "kivoimg/sign/kivo_p11_inner.h"
#include "kivoimg/keys/kivoimg_key.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/sign/kivo_p11_raw.h"

namespace {

// Most key objects listed per token and class.
constexpr CK_ULONG OBJECTS_MAX = 256U;
// sAttrText sizes its one buffer by the larger of these two limits, so a label and an id are both
// read into 256 bytes.
constexpr CK_ULONG LABEL_MAX = 256U;
constexpr CK_ULONG ID_MAX = 128U;

// The names come in table order and a flag outside the table is dropped: CKF_TOKEN_INITIALIZED
// with CKF_LOGIN_REQUIRED gives "login required", "initialised". The same words go to the text
// lines and to the JSON, so rewording one changes both.
std::vector<std::string> tFlags(CK_FLAGS f)
{
    static const struct {
        CK_FLAGS bit;
        const char *name;
    } NAMES[] = {
        {CKF_LOGIN_REQUIRED, "login required"},
        {CKF_USER_PIN_INITIALIZED, "user PIN initialised"},
        {CKF_TOKEN_INITIALIZED, "initialised"},
        {CKF_WRITE_PROTECTED, "write protected"},
        {CKF_PROTECTED_AUTHENTICATION_PATH, "PIN pad"},
        {CKF_USER_PIN_COUNT_LOW, "user PIN count low"},
        {CKF_USER_PIN_FINAL_TRY, "user PIN final try"},
        {CKF_USER_PIN_LOCKED, "user PIN locked"},
    };
    std::vector<std::string> out;
    for (const auto &n : NAMES) {
        if ((f & n.bit) != 0U) {
            out.push_back(n.name);
        }
    }
    return out;
}

// Every object of one class that is an RSA key.
std::vector<CK_OBJECT_HANDLE> tFindRsa(KivoP11Key *key, CK_OBJECT_CLASS cls)
{
    CK_KEY_TYPE type = CKK_RSA;
    // The template holds pointers to cls and type, so both must stay alive until the search has
    // been started.
    CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    std::vector<CK_OBJECT_HANDLE> objs(OBJECTS_MAX);
    CK_ULONG n = 0U;
    // A search that cannot start counts as no keys of this class, without a message, and the
    // listing goes on.
    if (key->module->C_FindObjectsInit(key->session, tmpl, 2U) != CKR_OK) {
        return {};
    }
    // One call fetches at most OBJECTS_MAX handles and leaves any beyond them unlisted. The search
    // is ended even after a failure here, because a session runs one object search at a time and
    // vListKeys starts a second one straight after the first.
    if (key->module->C_FindObjects(key->session, objs.data(), OBJECTS_MAX, &n) != CKR_OK) {
        n = 0U;
    }
    (void)key->module->C_FindObjectsFinal(key->session);
    objs.resize(n);
    return objs;
}

// Gives the attribute twice: as text for display, and in raw as the exact bytes that id matching
// and the URI need. An attribute that cannot be read comes back empty in both forms.
std::string sAttrText(KivoP11Key *key, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t> *raw)
{
    std::uint8_t buf[LABEL_MAX > ID_MAX ? LABEL_MAX : ID_MAX];
    CK_ULONG len = 0U;
    if (iP11GetAttr(key, obj, type, buf, sizeof buf, &len) != 0) {
        len = 0U;
    }
    raw->assign(buf, buf + len);
    return std::string(reinterpret_cast<const char *>(buf), len);
}

// A missing attribute, one of another size and any value but CK_TRUE all count as false.
bool bAttrTrue(KivoP11Key *key, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type)
{
    CK_BBOOL v = CK_FALSE;
    CK_ULONG len = 0U;
    return iP11GetAttr(key, obj, type, &v, sizeof v, &len) == 0 && len == sizeof v && v == CK_TRUE;
}

// Bits and, for the key devices check, the fingerprint from the object's numbers.
void vNumbers(KivoP11Key *key, CK_OBJECT_HANDLE obj, KivoTokenKey *k)
{
    P11RsaNumbers num;
    std::memset(&num, 0, sizeof num);
    if (iP11GetAttr(key, obj, CKA_MODULUS, num.n, sizeof num.n, &num.n_len) != 0 ||
        iP11GetAttr(key, obj, CKA_PUBLIC_EXPONENT, num.e, sizeof num.e, &num.e_len) != 0) {
        // k->bits keeps its 0 here, which tKey takes as the sign to try the private object
        // instead.
        return;
    }
    KivoKeyCheck found;
    std::uint8_t n[KIVO_RSA_BYTES];
    const KivoKeyFit verdict = eKivoCheckRsaKey(num.n, num.n_len, num.e, num.e_len, &found, n);
    // The size is recorded whatever the verdict, so a key that devices do not check is still
    // listed with its bits, just without a fingerprint.
    k->bits = found.n_bits;
    if (verdict == KIVO_KEY_ACCEPTED) {
        k->fingerprint = sKivoFingerprintHex(n);
    }
}

// The public key with the same id, or none.
CK_OBJECT_HANDLE hPublicTwin(KivoP11Key *key, const std::vector<CK_OBJECT_HANDLE> &pubs,
                             const std::vector<std::uint8_t> &id)
{
    // The first match wins. The ids are read from the token again on each call, so the work grows
    // with private keys times public keys.
    for (CK_OBJECT_HANDLE p : pubs) {
        std::vector<std::uint8_t> pid;
        (void)sAttrText(key, p, CKA_ID, &pid);
        if (pid == id) {
            return p;
        }
    }
    return CK_INVALID_HANDLE;
}

// Builds the URI from raw bytes and leaves out an empty label or id. Token "My Key" with no label
// and id bytes 01 AB gives pkcs11:token=My%20Key;id=%01%AB.
void vKeyUri(const std::string &token, const std::vector<std::uint8_t> &label, const std::vector<std::uint8_t> &id,
             KivoTokenKey *k)
{
    k->uri = "pkcs11:token=" + sKivoP11UriEscape(reinterpret_cast<const std::uint8_t *>(token.data()), token.size(),
                                                 false);
    if (!label.empty()) {
        k->uri += ";object=" + sKivoP11UriEscape(label.data(), label.size(), false);
    }
    if (!id.empty()) {
        // An id is binary, so every byte is escaped, even one that happens to be a letter: 0x41
        // becomes %41, not A.
        k->uri += ";id=" + sKivoP11UriEscape(id.data(), id.size(), true);
    }
}

// One key of the token: the private key priv (or none) and its public twin.
KivoTokenKey tKey(KivoP11Key *key, CK_SLOT_ID slot, const KivoTokenSlot *ts, CK_OBJECT_HANDLE priv,
                  CK_OBJECT_HANDLE pub)
{
    KivoTokenKey k;
    // Label and id come from the private key when there is one, since that is the object a signing
    // run has to find. Callers pass at least one valid handle.
    const CK_OBJECT_HANDLE named = (priv != CK_INVALID_HANDLE) ? priv : pub;
    std::vector<std::uint8_t> label;
    std::vector<std::uint8_t> id;
    k.label = sAttrText(key, named, CKA_LABEL, &label);
    (void)sAttrText(key, named, CKA_ID, &id);
    k.id = sToHex(id.data(), id.size());
    // The public object is asked first because a private key object need not give out its public
    // exponent.
    vNumbers(key, (pub != CK_INVALID_HANDLE) ? pub : priv, &k);
    if (k.bits == 0U && priv != CK_INVALID_HANDLE) {
        vNumbers(key, priv, &k);
    }
    k.has_private = priv != CK_INVALID_HANDLE;
    // Without CKA_SIGN the token is not asked about mechanisms, and pss and raw both stay false.
    if (k.has_private && bAttrTrue(key, priv, CKA_SIGN)) {
        // Either form of PSS will do: over a digest made beforehand, or with the token doing the
        // SHA-256 itself.
        const bool pss_slot = bKivoP11SlotSigns(key->module, slot, CKM_RSA_PKCS_PSS) ||
                              bKivoP11SlotSigns(key->module, slot, CKM_SHA256_RSA_PKCS_PSS);
        k.pss = pss_slot && (bKivoP11KeyAllows(key, priv, CKM_RSA_PKCS_PSS) ||
                             bKivoP11KeyAllows(key, priv, CKM_SHA256_RSA_PKCS_PSS));
        // Raw RSA needs both: the slot must offer the mechanism and the key must allow it.
        k.raw = bKivoP11SlotSigns(key->module, slot, CKM_RSA_X_509) && bKivoP11KeyAllows(key, priv, CKM_RSA_X_509);
    }
    vKeyUri(ts->label, label, id, &k);
    return k;
}

// Private keys come first, each with its twin, then the public keys left over. With private ids 1
// and 2 and public ids 1 and 3, the entries are pair 1, private 2 alone and public 3 alone.
void vListKeys(KivoP11Key *key, CK_SLOT_ID slot, KivoTokenSlot *ts)
{
    const std::vector<CK_OBJECT_HANDLE> privs = tFindRsa(key, CKO_PRIVATE_KEY);
    const std::vector<CK_OBJECT_HANDLE> pubs = tFindRsa(key, CKO_PUBLIC_KEY);
    std::vector<CK_OBJECT_HANDLE> paired;
    for (CK_OBJECT_HANDLE priv : privs) {
        std::vector<std::uint8_t> id;
        (void)sAttrText(key, priv, CKA_ID, &id);
        const CK_OBJECT_HANDLE pub = hPublicTwin(key, pubs, id);
        // CK_INVALID_HANDLE is stored too when there is no twin. It does no harm below, as no real
        // object has that handle.
        paired.push_back(pub);
        ts->keys.push_back(tKey(key, slot, ts, priv, pub));
    }
    for (CK_OBJECT_HANDLE pub : pubs) {
        bool b_paired = false;
        for (CK_OBJECT_HANDLE p : paired) {
            b_paired = b_paired || p == pub;
        }
        if (!b_paired) {
            ts->keys.push_back(tKey(key, slot, ts, CK_INVALID_HANDLE, pub));
        }
    }
}

// Log in where the token needs it and a PIN was given. One PIN is tried on
// every such token, and is wrong for all but one when they differ; so a
// token that has refused a PIN since its last login (count low, final try,
// locked) is not tried: a listing costs a token at most one try between
// logins, and never locks it.
void vMaybeLogin(const KivoP11Args *args, P11KitUri *uri, const CK_TOKEN_INFO *tok, KivoP11Key *key,
                 KivoTokenSlot *ts)
{
    // The token shows its keys without a login, so there is nothing to explain and the note stays
    // empty.
    if ((tok->flags & CKF_LOGIN_REQUIRED) == 0U) {
        ts->note = "";
        return;
    }
    if (!bP11PinGiven(args, uri)) {
        ts->note = "not logged in (no PIN given): private keys are not listed";
        return;
    }
    // The flag checks come before iP11ObtainPin, so a PIN that will not be tried is not read
    // either.
    if ((tok->flags & CKF_USER_PIN_LOCKED) != 0U) {
        ts->note = "not logged in: the user PIN is locked";
        return;
    }
    if ((tok->flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY)) != 0U) {
        ts->note = "not logged in: the token has refused a PIN since its last login, so the PIN is not tried "
                   "here (a wrong one would bring it nearer to locking); it is listed again after one login with the "
                   "right PIN (kivoimg sign --key with its URI)";
        return;
    }
    // The PIN is obtained anew for each token, because it is wiped after every login attempt.
    if (iP11ObtainPin(args, uri, key) != 0) {
        ts->note = "not logged in: the PIN could not be read";
        return;
    }
    // The result is kept in rv so that the PIN is wiped before any branch, whether the login
    // worked or not.
    const CK_RV rv = key->module->C_Login(key->session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(key->pin),
                                          key->pin_len);
    vP11WipePin(key);
    // Login state belongs to the application and the token, not to one session, so an existing
    // login shows the private keys just as well.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        ts->logged_in = true;
        return;
    }
    // A refused PIN does not end the slot: vListSlot goes on to list whatever is visible without a
    // login.
    ts->note = "not logged in: the token refused the PIN (" + sP11Error(rv) + ")";
}

// Each early return leaves a note in ts, so a token that cannot be read still appears in the
// listing with the reason. key->session is reused from slot to slot, and a session opened here is
// closed here.
void vListSlot(const KivoP11Args *args, P11KitUri *uri, KivoP11Key *key, CK_SLOT_ID slot, KivoTokenSlot *ts)
{
    CK_TOKEN_INFO tok;
    if (key->module->C_GetTokenInfo(slot, &tok) != CKR_OK) {
        ts->note = "the token's information cannot be read";
        return;
    }
    // Token information fields have a fixed width, are padded with blanks and carry no terminating
    // zero, so the size goes along with each.
    ts->label = sP11Text(tok.label, sizeof tok.label);
    ts->manufacturer = sP11Text(tok.manufacturerID, sizeof tok.manufacturerID);
    ts->model = sP11Text(tok.model, sizeof tok.model);
    ts->serial = sP11Text(tok.serialNumber, sizeof tok.serialNumber);
    ts->flags = tFlags(tok.flags);
    if ((tok.flags & CKF_TOKEN_INITIALIZED) == 0U) {
        ts->note = "not initialised: it holds no keys";
        return;
    }
    // CKF_SERIAL_SESSION is mandatory in PKCS#11. Without CKF_RW_SESSION the session is read-only,
    // which is enough for searching and reading.
    if (key->module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &key->session) != CKR_OK) {
        ts->note = "a session was refused";
        return;
    }
    // Login must come before the search, as private objects are hidden from a session that is not
    // logged in.
    vMaybeLogin(args, uri, &tok, key, ts);
    vListKeys(key, slot, ts);
    if (ts->logged_in) {
        (void)key->module->C_Logout(key->session);
    }
    (void)key->module->C_CloseSession(key->session);
}

std::string sKeyText(const KivoTokenKey &k)
{
    const std::string fp = k.fingerprint.empty() ? "not a key devices check (RSA-2048, exponent 65537)"
                                                  : "key: sha256:" + k.fingerprint;
    std::string text = "  key " + (k.label.empty() ? std::string("(no label)") : k.label) + ", id " +
                       (k.id.empty() ? std::string("(none)") : k.id) + ", " + std::to_string(k.bits) +
                       " bits, " + fp + "\n";
    if (k.has_private) {
        text += std::string("    signs with RSA-PSS: ") + (k.pss ? "yes" : "no") +
                "; raw RSA (CKM_RSA_X_509): " + (k.raw ? "allowed" : "not allowed") + "\n";
    } else {
        text += "    public key only (no private key seen)\n";
    }
    // The quotes keep the shell from splitting the command at the semicolons. A quote inside a
    // label cannot end them early, because it is escaped to %27.
    return text + "    --key '" + k.uri + "'\n";
}

KivoJson tKeyJson(const KivoTokenKey &k)
{
    KivoJson jk = {{"label", k.label}, {"id", k.id}, {"bits", k.bits}, {"private", k.has_private}};
    // A key without a fingerprint gets an empty JSON value, not an empty string that could pass
    // for one.
    jk["fingerprint"] = k.fingerprint.empty() ? KivoJson() : KivoJson(k.fingerprint);
    jk["pss"] = k.pss;
    jk["raw_rsa"] = k.raw;
    jk["uri"] = k.uri;
    return jk;
}

// The token's heading line: slot, labels and flags.
std::string sSlotLine(const KivoTokenSlot &t)
{
    std::string flags;
    for (const std::string &f : t.flags) {
        flags += (flags.empty() ? "" : ", ") + f;
    }
    return "slot " + std::to_string(t.slot) + ": token " + (t.label.empty() ? std::string("(no label)") : t.label) +
           " (" + t.manufacturer + ", " + t.model + ", serial " + t.serial + ")" + (flags.empty() ? "" : ": ") +
           flags + "\n";
}

// One token: its member of the listing and the lines that show it.
KivoJson tSlotJson(const KivoTokenSlot &t, std::string *text)
{
    *text += sSlotLine(t);
    if (!t.note.empty()) {
        *text += "  " + t.note + "\n";
    }
    // Made as an array from the start, so a token without keys still shows an empty list.
    KivoJson keys = KivoJson::array();
    for (const KivoTokenKey &k : t.keys) {
        keys.push_back(tKeyJson(k));
        *text += sKeyText(k);
    }
    KivoJson jt = {{"slot", t.slot},   {"label", t.label},   {"manufacturer", t.manufacturer},
                   {"model", t.model}, {"serial", t.serial}, {"flags", t.flags},
                   {"logged_in", t.logged_in}};
    // The member is left out when there is nothing to explain, so readers must not count on it.
    if (!t.note.empty()) {
        jt["note"] = t.note;
    }
    jt["keys"] = keys;
    return jt;
}

}  // namespace

// One pass over the slots fills both forms, which keeps the JSON and the text in the same order.
KivoResult tKivoTokensResult(const std::vector<KivoTokenSlot> &slots)
{
    std::string text = slots.empty() ? "no token present\n" : "";
    KivoJson arr = KivoJson::array();
    for (const KivoTokenSlot &t : slots) {
        arr.push_back(tSlotJson(t, &text));
    }
    return {{"tokens", arr, text}};
}

std::string sKivoP11UriEscape(const std::uint8_t *bytes, std::size_t len, bool all)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0U; i < len; i++) {
        const char c = static_cast<char>(bytes[i]);
        // Plain ASCII ranges do not depend on the locale, and a byte of 0x80 or more falls outside
        // them whether char is signed or not.
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved && !all) {
            s += c;
        } else {
            s += '%';
            // Indexed by the unsigned byte, not by c, which may be negative. 0xC3 gives %C3.
            s += HEX[bytes[i] >> 4U];
            s += HEX[bytes[i] & 0x0FU];
        }
    }
    return s;
}

// Appends one entry per token. Trouble with a single token ends up in its note and still returns
// 0; only a module that cannot be loaded or a slot list that fails gives -1.
std::int32_t iKivoListTokens(const KivoP11Args *args, std::vector<KivoTokenSlot> *slots)
{
    KivoP11Key key;
    std::memset(&key, 0, sizeof key);
    if (iP11LoadModule(args->module_path, &key) != 0) {
        return -1;
    }
    // A fresh URI without attributes, which the PIN helpers take as an argument. It selects no
    // slot here.
    P11KitUri *uri = p11_kit_uri_new();
    CK_ULONG count = 0U;
    // The first call only counts, and CK_TRUE limits it to slots with a token present. A failed
    // URI allocation is turned into an rv, so it takes the same error and cleanup path.
    CK_RV rv = (uri != nullptr) ? key.module->C_GetSlotList(CK_TRUE, nullptr, &count) : CKR_HOST_MEMORY;
    std::vector<CK_SLOT_ID> ids(count + 1U);
    if (rv == CKR_OK && count != 0U) {
        // count goes in as the room available and comes back as the number written, so the loop
        // below follows the second answer.
        rv = key.module->C_GetSlotList(CK_TRUE, ids.data(), &count);
    }
    if (rv != CKR_OK) {
        vKivoErr("cannot list the token slots: %s", sP11Error(rv).c_str());
    }
    for (CK_ULONG i = 0U; rv == CKR_OK && i < count; i++) {
        KivoTokenSlot ts;
        ts.slot = ids[i];
        vListSlot(args, uri, &key, ids[i], &ts);
        slots->push_back(ts);
    }
    if (uri != nullptr) {
        p11_kit_uri_free(uri);
    }
    // vListSlot has already logged out and closed its sessions, so both marks are cleared before
    // the shared close.
    key.session_open = 0U;
    key.logged_in = 0U;
    vKivoP11Close(&key);
    return (rv == CKR_OK) ? 0 : -1;
}
