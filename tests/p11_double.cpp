// A PKCS#11 module that plays a token with one RSA key, for the faults a
// real token cannot be made to show. It signs with libcrypto, so that what
// it returns in the good cases is a genuine RSASSA-PSS signature.
//
// Environment, read at C_Initialize:
//   KIVO_P11_DOUBLE_KEY   PEM private key the token holds (required)
//   KIVO_P11_DOUBLE_CERT  DER certificate of that key (mode cert-only)
//   KIVO_P11_DOUBLE_MODE  one of
//     good          CKM_RSA_PKCS_PSS and CKM_SHA256_RSA_PKCS_PSS, both honest
//     no-pss        only CKM_SHA256_RSA_PKCS_PSS (hashes the data itself)
//     no-mech       no RSA-PSS mechanism at all
//     refuse        lists CKM_RSA_PKCS_PSS but refuses C_SignInit
//     short-sig     signatures of 255 bytes
//     long-sig      signatures of 257 bytes
//     bad-sig       256 bytes that are not a signature of the digest
//     asn1:N        the first N signatures begin with 0x30, the rest are honest
//     asn1-always   every signature begins with 0x30
//     cert-only     the private key hides its numbers; a certificate has them
//     locked        the user PIN is locked
//     always-auth   the key wants the PIN again after every C_SignInit
//     removed       the key object is gone when signing starts
//     token-error   the token's information cannot be read (CKR_DEVICE_ERROR)
//     no-destroy    C_DestroyObject is refused (CKR_ACTION_PROHIBITED)
//   KIVO_P11_DOUBLE_COUNT file that receives the number of signatures made
//                         and, after it, the number of user logins
//   KIVO_P11_DOUBLE_STORE file of the key pairs C_GenerateKeyPair made, one
//                         object a line ("HANDLE CLASS LABEL-HEX ID-HEX"),
//                         shared by every process that loads the double (so
//                         racing runs see one token); each pair's public key
//                         has the numbers of KIVO_P11_DOUBLE_KEY
//   KIVO_P11_DOUBLE_GATE  directory of gates that hold a run at a step until
//                         the test lets it on, to drive interleavings of
//                         racing runs: before C_GenerateKeyPair the run makes
//                         gen.PID.held and waits for gen.go; at its first
//                         search after it, post.PID.held and waits for
//                         post.go or post.PID.go
// The PIN is "1234"; the key's label is "dbl-key", its id 0x01.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

namespace {

// A single process-wide state object backs the whole PKCS#11 call table: initialisation picks the
// mode and loads the key, and later calls consult the mode to answer honestly or with a fault.
// Searches and attribute reads both build an object's attributes through object_attrs, so what a
// caller may see (login state, certificate mode) is decided in one place. Signing starts with
// C_SignInit, which arms the operation, and goes on through C_Sign or C_SignUpdate and
// C_SignFinal, both ending in make_signature. Generated pairs live in a file that is read again
// under a lock at each use, not in memory.
constexpr CK_SLOT_ID SLOT = 7U;
// Every open returns this one handle and the other calls ignore their session argument, so all
// sessions share the login, the search and the signing operation.
constexpr CK_SESSION_HANDLE SESSION = 42U;
// The only handle C_SignInit_ accepts; generated private keys can be found but not signed with.
constexpr CK_OBJECT_HANDLE PRIV = 1U;
constexpr CK_OBJECT_HANDLE PUB = 2U;
constexpr CK_OBJECT_HANDLE CERT = 3U;
constexpr const char *PIN = "1234";
constexpr const char *LABEL = "dbl-key";
constexpr unsigned char ID = 0x01U;

// C_Finalize_ resets the module by assigning a fresh Double, so a new field needs a default that
// is right before C_Initialize. pkey is a raw pointer that the assignment does not free.
struct Double {
    bool initialised = false;
    bool logged_in = false;
    std::string mode;
    EVP_PKEY *pkey = nullptr;
    std::vector<unsigned char> n, e, cert;
    std::vector<CK_OBJECT_HANDLE> found;
    // Index in found of the next handle to hand out; it stays between 0 and found.size().
    std::size_t found_pos = 0;
    bool signing = false;
    // Set by a CKU_CONTEXT_SPECIFIC login and cleared by C_SignInit, so one PIN entry cannot serve
    // two operations.
    bool context_login = false;
    CK_MECHANISM_TYPE mech = 0;
    // Bytes gathered by C_SignUpdate; they are hashed together in C_SignFinal.
    std::vector<unsigned char> data;
    unsigned long asn1_left = 0;
    unsigned long signatures = 0;
    unsigned long logins = 0;
    bool post_gate = false;   // the next search passes the post gate first
};

// An object of the store, made by C_GenerateKeyPair.
struct Made {
    CK_OBJECT_HANDLE handle;
    CK_OBJECT_CLASS cls;
    std::vector<unsigned char> label, id;
};

// Handles of made objects begin here, clear of the fixed ones.
constexpr CK_OBJECT_HANDLE FIRST_MADE = 100U;

Double g;

// The parameter pack lets this one template match the signature of whichever table entry it is
// assigned to, so unimplemented calls return an error code instead of being null pointers.
template <typename... A>
CK_RV not_supported(A...)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Big-endian without leading zeros, as PKCS#11 big integers are given: 65537 becomes the three
// bytes 01 00 01.
std::vector<unsigned char> bn_bytes(const BIGNUM *bn)
{
    std::vector<unsigned char> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

bool load_key()
{
    const char *path = std::getenv("KIVO_P11_DOUBLE_KEY");
    std::FILE *fp = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (fp == nullptr) {
        return false;
    }
    g.pkey = PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr);
    std::fclose(fp);
    // Starting from null makes EVP_PKEY_get_bn_param allocate the numbers, which then have to be
    // freed here.
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    if (g.pkey == nullptr || EVP_PKEY_get_bn_param(g.pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(g.pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        return false;
    }
    g.n = bn_bytes(n);
    g.e = bn_bytes(e);
    BN_free(n);
    BN_free(e);
    return true;
}

// Without a readable file the certificate stays empty and initialisation still succeeds; the
// certificate object then has a CKA_VALUE of length 0.
void load_cert()
{
    const char *path = std::getenv("KIVO_P11_DOUBLE_CERT");
    std::FILE *fp = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (fp == nullptr) {
        return;
    }
    unsigned char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        g.cert.insert(g.cert.end(), buf, buf + got);
    }
    std::fclose(fp);
}

// Decides which objects exist: when true, the certificate appears, the fixed public key disappears
// and the fixed private key omits its modulus and exponent.
bool has_cert() { return g.mode == "cert-only"; }

CK_RV C_Initialize_(void *)
{
    if (g.initialised) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    const char *mode = std::getenv("KIVO_P11_DOUBLE_MODE");
    g.mode = mode != nullptr ? mode : "good";
    if (!load_key()) {
        return CKR_GENERAL_ERROR;
    }
    if (has_cert()) {
        load_cert();
    }
    g.asn1_left = 0;
    // A prefix test: "asn1:3" matches and the text from offset 5 gives 3, while "asn1-always"
    // differs at the fifth character and leaves the counter at 0.
    if (g.mode.rfind("asn1:", 0) == 0) {
        g.asn1_left = std::strtoul(g.mode.c_str() + 5, nullptr, 10);
    }
    // Set last, so a key that fails to load leaves the module uninitialised and C_Initialize can
    // be tried again.
    g.initialised = true;
    return CKR_OK;
}

// The file is truncated on each C_Finalize, so it holds the totals of the latest run only: three
// signatures after one login give "3 1".
void write_count()
{
    const char *path = std::getenv("KIVO_P11_DOUBLE_COUNT");
    std::FILE *fp = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (fp != nullptr) {
        std::fprintf(fp, "%lu %lu\n", g.signatures, g.logins);
        std::fclose(fp);
    }
}

CK_RV C_Finalize_(void *)
{
    if (!g.initialised) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // The counters must be written and the key freed before the reset below, which zeroes the
    // counts and drops the pointer.
    write_count();
    EVP_PKEY_free(g.pkey);
    g = Double();
    return CKR_OK;
}

// PKCS#11 text fields have a fixed width, are filled with blanks and carry no terminating zero.
// The copy is not bounded by len, so text must fit the field.
void pad_text(unsigned char *dst, std::size_t len, const char *text)
{
    std::memset(dst, ' ', len);
    std::memcpy(dst, text, std::strlen(text));
}

CK_RV C_GetInfo_(CK_INFO *info)
{
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    pad_text(info->manufacturerID, sizeof info->manufacturerID, "kivo test double");
    pad_text(info->libraryDescription, sizeof info->libraryDescription, "kivo test double");
    return CKR_OK;
}

// Follows the two-call convention: a null list asks for the count alone, otherwise *count is the
// room on entry and the number of slots on return.
CK_RV C_GetSlotList_(CK_BBOOL, CK_SLOT_ID *list, CK_ULONG *count)
{
    if (list != nullptr) {
        if (*count < 1U) {
            *count = 1U;
            return CKR_BUFFER_TOO_SMALL;
        }
        list[0] = SLOT;
    }
    *count = 1U;
    return CKR_OK;
}

CK_RV C_GetSlotInfo_(CK_SLOT_ID slot, CK_SLOT_INFO *info)
{
    if (slot != SLOT) {
        return CKR_SLOT_ID_INVALID;
    }
    std::memset(info, 0, sizeof *info);
    pad_text(info->slotDescription, sizeof info->slotDescription, "double slot");
    pad_text(info->manufacturerID, sizeof info->manufacturerID, "kivo");
    info->flags = CKF_TOKEN_PRESENT;
    return CKR_OK;
}

CK_RV C_GetTokenInfo_(CK_SLOT_ID slot, CK_TOKEN_INFO *info)
{
    if (slot != SLOT) {
        return CKR_SLOT_ID_INVALID;
    }
    // Only this call fails in token-error mode; sessions, searches and signing still answer.
    if (g.mode == "token-error") {
        return CKR_DEVICE_ERROR;
    }
    std::memset(info, 0, sizeof *info);
    pad_text(info->label, sizeof info->label, "double");
    pad_text(info->manufacturerID, sizeof info->manufacturerID, "kivo");
    pad_text(info->model, sizeof info->model, "double");
    pad_text(info->serialNumber, sizeof info->serialNumber, "0001");
    info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
    // Announces the lock in advance; C_Login_ refuses in this mode too, whether or not a caller
    // looks at the flag.
    if (g.mode == "locked") {
        info->flags |= CKF_USER_PIN_LOCKED;
    }
    info->ulMaxPinLen = 64;
    info->ulMinPinLen = 4;
    return CKR_OK;
}

// The list, the mechanism information and C_SignInit_ all draw on this function, so what is
// advertised and what is accepted change together; refuse mode breaks that agreement on purpose
// inside C_SignInit_. CKM_RSA_PKCS stays listed in every mode, which keeps the list from being
// empty in no-mech.
std::vector<CK_MECHANISM_TYPE> mechanisms()
{
    if (g.mode == "no-pss") {
        return {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS_PSS};
    }
    if (g.mode == "no-mech") {
        return {CKM_RSA_PKCS};
    }
    return {CKM_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS};
}

CK_RV C_GetMechanismList_(CK_SLOT_ID, CK_MECHANISM_TYPE *list, CK_ULONG *count)
{
    const std::vector<CK_MECHANISM_TYPE> m = mechanisms();
    if (list != nullptr) {
        // The needed number goes back with the error, so the caller can retry: room for 2 where 3
        // are listed returns 3 and copies nothing.
        if (*count < m.size()) {
            *count = m.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(list, m.data(), m.size() * sizeof m[0]);
    }
    *count = m.size();
    return CKR_OK;
}

CK_RV C_GetMechanismInfo_(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info)
{
    for (CK_MECHANISM_TYPE m : mechanisms()) {
        if (m == type) {
            info->ulMinKeySize = 1024;
            info->ulMaxKeySize = 4096;
            info->flags = CKF_SIGN | CKF_VERIFY;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV C_OpenSession_(CK_SLOT_ID slot, CK_FLAGS, void *, CK_NOTIFY, CK_SESSION_HANDLE *session)
{
    if (slot != SLOT) {
        return CKR_SLOT_ID_INVALID;
    }
    *session = SESSION;
    return CKR_OK;
}

// Closing touches no shared state: a login lasts until C_Logout or C_Finalize.
CK_RV C_CloseSession_(CK_SESSION_HANDLE) { return CKR_OK; }
CK_RV C_CloseAllSessions_(CK_SLOT_ID) { return CKR_OK; }

CK_RV C_GetSessionInfo_(CK_SESSION_HANDLE, CK_SESSION_INFO *info)
{
    std::memset(info, 0, sizeof *info);
    info->slotID = SLOT;
    info->state = g.logged_in ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION;
    return CKR_OK;
}

// The order of the checks decides which error a caller sees: a locked PIN wins over a correct one,
// and a wrong PIN is reported even when the user is already logged in.
CK_RV C_Login_(CK_SESSION_HANDLE, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG len)
{
    if (g.mode == "locked") {
        return CKR_PIN_LOCKED;
    }
    // A context-specific login belongs to a signing operation, so it is valid only after
    // C_SignInit has armed one.
    if (user == CKU_CONTEXT_SPECIFIC && !g.signing) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // The length is compared first, which keeps memcmp within both buffers.
    if (pin == nullptr || len != std::strlen(PIN) || std::memcmp(pin, PIN, len) != 0) {
        return CKR_PIN_INCORRECT;
    }
    // Returns before the counter below, so the PIN entries of always-auth mode are not counted as
    // user logins.
    if (user == CKU_CONTEXT_SPECIFIC) {
        g.context_login = true;
        return CKR_OK;
    }
    if (g.logged_in) {
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    g.logged_in = true;
    g.logins++;
    return CKR_OK;
}

CK_RV C_Logout_(CK_SESSION_HANDLE)
{
    // Private objects vanish from later searches at once, because object_attrs looks at this flag
    // on every call.
    g.logged_in = false;
    return CKR_OK;
}

struct Attr {
    CK_ATTRIBUTE_TYPE type;
    std::vector<unsigned char> value;
};

// The type T fixes the length of the attribute, and searches compare lengths as well as bytes.
// That is why callers cast the CKK_ and CKO_ constants: a plain int would be 4 bytes where a
// template may carry an 8-byte CK_ULONG, and a CK_BBOOL must be 1 byte.
template <typename T>
Attr ulong_attr(CK_ATTRIBUTE_TYPE type, T v)
{
    Attr a{type, std::vector<unsigned char>(sizeof v)};
    std::memcpy(a.value.data(), &v, sizeof v);
    return a;
}

// ---- the store of made objects, locked for each step ----

std::string hex_of(const std::vector<unsigned char> &v)
{
    static const char *const DIGITS = "0123456789abcdef";
    std::string h;
    for (unsigned char c : v) {
        h += DIGITS[c >> 4];
        h += DIGITS[c & 15U];
    }
    return h.empty() ? "-" : h;
}

// Inverse of hex_of: "6462" gives the bytes 0x64 0x62, and "-" gives none.
std::vector<unsigned char> bytes_of(const std::string &h)
{
    std::vector<unsigned char> v;
    for (std::size_t i = 0; h != "-" && i + 1 < h.size(); i += 2) {
        v.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return v;
}

// The store file open and locked (flock), or -1 without a store.
int lock_store()
{
    const char *path = std::getenv("KIVO_P11_DOUBLE_STORE");
    // O_CREAT lets the first process start with an empty store. O_CLOEXEC keeps a program started
    // from this one from inheriting the descriptor and, with it, the lock.
    const int fd = path != nullptr ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (fd >= 0) {
        // Waits until the process holding the lock closes its descriptor. Each caller must hand
        // the result to unlock_store, or the others stay blocked.
        flock(fd, LOCK_EX);
    }
    return fd;
}

// Call with the lock held. The whole file is read before parsing, since a line may straddle two
// reads.
std::vector<Made> read_store(int fd)
{
    std::vector<Made> out;
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        char label[512] = {};
        char id[512] = {};
        unsigned long handle = 0;
        unsigned long cls = 0;
        // The limit of 511 leaves room for the terminating zero in the 512-byte buffers; a label
        // or id of 255 bytes takes 510 digits and fits. A line without all four fields is skipped.
        if (std::sscanf(text.substr(at, end - at).c_str(), "%lu %lu %511s %511s", &handle, &cls, label, id) == 4) {
            out.push_back({handle, cls, bytes_of(label), bytes_of(id)});
        }
        // A last line without a newline still counts: find gives npos, substr takes the rest, and
        // the loop ends here.
        at = (end == std::string::npos) ? text.size() : end + 1;
    }
    return out;
}

// Replaces the whole file, so the lock must be held from read_store up to this call; otherwise
// lines another process added in between would be lost. A public key with handle 100, label bytes
// 64 62 and id 01 is written as "100 2 6462 01".
void write_store(int fd, const std::vector<Made> &objs)
{
    std::string text;
    for (const Made &m : objs) {
        text += std::to_string(m.handle) + " " + std::to_string(m.cls) + " " + hex_of(m.label) + " " + hex_of(m.id) +
                "\n";
    }
    // Truncating first removes old lines that a shorter list would leave at the end.
    if (ftruncate(fd, 0) == 0) {
        // Reading left the file offset at the old end; writing there after the truncation would
        // put a run of zero bytes before the text.
        lseek(fd, 0, SEEK_SET);
        if (write(fd, text.data(), text.size()) < 0) {
            return;
        }
    }
}

void unlock_store(int fd)
{
    if (fd >= 0) {
        // Closing the descriptor also releases the flock.
        close(fd);
    }
}

// A snapshot: the lock is gone on return, so an object may disappear before it is used. Do not
// call this while holding the store's lock, because the second open gets a lock of its own and
// would wait for the first forever.
std::vector<Made> made_objects()
{
    const int fd = lock_store();
    std::vector<Made> objs = fd >= 0 ? read_store(fd) : std::vector<Made>();
    unlock_store(fd);
    return objs;
}

// ---- gates ----

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Hold here until the test opens the gate (a wait on a file the test makes,
// not on the clock).
void pass_gate(const char *step)
{
    const char *dir = std::getenv("KIVO_P11_DOUBLE_GATE");
    if (dir == nullptr) {
        return;
    }
    const std::string base = std::string(dir) + "/" + step;
    // For step "gen" in process 4711 the marker is gen.4711.held, and either gen.go or gen.4711.go
    // lets the run on.
    const std::string mine = base + "." + std::to_string(getpid());
    // Made before the wait, so that the test can tell the run has arrived at the step.
    std::FILE *fp = std::fopen((mine + ".held").c_str(), "w");
    if (fp != nullptr) {
        std::fclose(fp);
    }
    // The gate files are not removed here, so a gate once opened lets later passes through at
    // once.
    while (!exists(base + ".go") && !exists(mine + ".go")) {
        usleep(1000);
    }
}

// The attributes of an object; empty when the object does not exist.
std::vector<Attr> object_attrs(CK_OBJECT_HANDLE obj)
{
    if (obj >= FIRST_MADE) {
        for (const Made &m : made_objects()) {
            // A private key without a login is treated as if it did not exist, as for the fixed
            // key below: searches pass over it and attribute reads return
            // CKR_OBJECT_HANDLE_INVALID.
            if (m.handle != obj || (m.cls == CKO_PRIVATE_KEY && !g.logged_in)) {
                continue;
            }
            std::vector<Attr> a = {ulong_attr(CKA_CLASS, m.cls), ulong_attr(CKA_KEY_TYPE, CK_KEY_TYPE(CKK_RSA)),
                                   {CKA_LABEL, m.label}, {CKA_ID, m.id}};
            // Only the public half carries the numbers; asking the private half for CKA_MODULUS
            // gives CKR_ATTRIBUTE_TYPE_INVALID.
            if (m.cls == CKO_PUBLIC_KEY) {
                a.push_back({CKA_MODULUS, g.n});
                a.push_back({CKA_PUBLIC_EXPONENT, g.e});
            }
            return a;
        }
        return {};
    }
    const std::vector<unsigned char> label(LABEL, LABEL + std::strlen(LABEL));
    const std::vector<unsigned char> id(1, ID);
    std::vector<Attr> a;
    if (obj == PRIV && g.logged_in) {
        a = {ulong_attr(CKA_CLASS, CK_OBJECT_CLASS(CKO_PRIVATE_KEY)), ulong_attr(CKA_KEY_TYPE, CK_KEY_TYPE(CKK_RSA)),
             {CKA_LABEL, label}, {CKA_ID, id},
             ulong_attr(CKA_ALWAYS_AUTHENTICATE, CK_BBOOL(g.mode == "always-auth" ? CK_TRUE : CK_FALSE))};
        // In cert-only mode the modulus can be had only from the certificate, which shares the
        // label and id of the key.
        if (!has_cert()) {
            a.push_back({CKA_MODULUS, g.n});
            a.push_back({CKA_PUBLIC_EXPONENT, g.e});
        }
    } else if (obj == PUB && !has_cert()) {
        a = {ulong_attr(CKA_CLASS, CK_OBJECT_CLASS(CKO_PUBLIC_KEY)), ulong_attr(CKA_KEY_TYPE, CK_KEY_TYPE(CKK_RSA)),
             {CKA_LABEL, label}, {CKA_ID, id}, {CKA_MODULUS, g.n}, {CKA_PUBLIC_EXPONENT, g.e}};
    } else if (obj == CERT && has_cert()) {
        a = {ulong_attr(CKA_CLASS, CK_OBJECT_CLASS(CKO_CERTIFICATE)),
             ulong_attr(CKA_CERTIFICATE_TYPE, CK_CERTIFICATE_TYPE(CKC_X_509)), {CKA_LABEL, label}, {CKA_ID, id},
             {CKA_VALUE, g.cert}};
    }
    return a;
}

// The result points into attrs and is valid only as long as that vector, so callers keep the
// vector in a local variable. Null means the object lacks the attribute.
const Attr *find_attr(const std::vector<Attr> &attrs, CK_ATTRIBUTE_TYPE type)
{
    for (const Attr &a : attrs) {
        if (a.type == type) {
            return &a;
        }
    }
    return nullptr;
}

// The whole search runs here and its result is kept in g.found; C_FindObjects_ only hands it out.
// A template of no attributes matches every object visible at that moment.
CK_RV C_FindObjectsInit_(CK_SESSION_HANDLE, CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    if (g.post_gate) {
        // Cleared before the wait, so only the first search after a key generation stops at the
        // gate.
        g.post_gate = false;
        pass_gate("post");
    }
    g.found.clear();
    g.found_pos = 0;
    std::vector<CK_OBJECT_HANDLE> all = {PRIV, PUB, CERT};
    for (const Made &m : made_objects()) {
        all.push_back(m.handle);
    }
    for (CK_OBJECT_HANDLE obj : all) {
        const std::vector<Attr> attrs = object_attrs(obj);
        // An object that is hidden, or was destroyed since the list was taken, has no attributes
        // and must not match, not even an empty template.
        bool match = !attrs.empty();
        for (CK_ULONG i = 0; match && i < count; i++) {
            const Attr *a = find_attr(attrs, tmpl[i].type);
            // The order guards the comparison: the attribute must exist, then the lengths must
            // agree, and only then are the bytes read.
            match = a != nullptr && a->value.size() == tmpl[i].ulValueLen &&
                    std::memcmp(a->value.data(), tmpl[i].pValue, tmpl[i].ulValueLen) == 0;
        }
        if (match) {
            g.found.push_back(obj);
        }
    }
    return CKR_OK;
}

CK_RV C_FindObjects_(CK_SESSION_HANDLE, CK_OBJECT_HANDLE *out, CK_ULONG max, CK_ULONG *count)
{
    *count = 0;
    // The position carries over between calls: with 3 objects found and max 2, successive calls
    // return 2, 1 and then 0 handles, the last telling the caller to stop.
    while (*count < max && g.found_pos < g.found.size()) {
        out[(*count)++] = g.found[g.found_pos++];
    }
    return CKR_OK;
}

CK_RV C_FindObjectsFinal_(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV C_GetAttributeValue_(CK_SESSION_HANDLE, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    const std::vector<Attr> attrs = object_attrs(obj);
    if (attrs.empty()) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV rv = CKR_OK;
    // Each entry is answered on its own, so one missing attribute does not keep the others from
    // being filled in; the code returned is that of the last entry that failed.
    for (CK_ULONG i = 0; i < count; i++) {
        const Attr *a = find_attr(attrs, tmpl[i].type);
        if (a == nullptr) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (tmpl[i].pValue == nullptr) {
            // A null buffer asks for the size, which the caller then allocates for a second call.
            tmpl[i].ulValueLen = a->value.size();
        } else if (tmpl[i].ulValueLen < a->value.size()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(tmpl[i].pValue, a->value.data(), a->value.size());
            tmpl[i].ulValueLen = a->value.size();
        }
    }
    return rv;
}

// Accepts just the parameters pss_sign applies: SHA-256, MGF1 with SHA-256 and a salt of 32 bytes.
// Change the two together, or signatures would not match what the caller asked for.
bool pss_params_ok(const CK_MECHANISM *mech)
{
    if (mech->pParameter == nullptr || mech->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
        return false;
    }
    CK_RSA_PKCS_PSS_PARAMS p;
    // Copied out because the parameter arrives as an untyped pointer with no promise of alignment.
    std::memcpy(&p, mech->pParameter, sizeof p);
    return p.hash_alg == CKM_SHA256 && p.mgf == CKG_MGF1_SHA256 && p.s_len == 32U;
}

CK_RV C_SignInit_(CK_SESSION_HANDLE, CK_MECHANISM *mech, CK_OBJECT_HANDLE key)
{
    if (!g.logged_in) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    // In removed mode the key is still found by searches, and its absence shows only here.
    if (key != PRIV || g.mode == "removed") {
        return CKR_KEY_HANDLE_INVALID;
    }
    if (g.mode == "refuse") {
        return CKR_MECHANISM_INVALID;
    }
    bool listed = false;
    for (CK_MECHANISM_TYPE m : mechanisms()) {
        listed = listed || m == mech->mechanism;
    }
    // Being listed is not enough, since CKM_RSA_PKCS is listed but cannot be signed with. In
    // no-pss mode it is the listing that rejects CKM_RSA_PKCS_PSS.
    if (!listed || (mech->mechanism != CKM_RSA_PKCS_PSS && mech->mechanism != CKM_SHA256_RSA_PKCS_PSS)) {
        return CKR_MECHANISM_INVALID;
    }
    if (!pss_params_ok(mech)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // Reached only when all checks have passed, so a refused call leaves any earlier state
    // untouched.
    g.signing = true;
    g.context_login = false;
    g.mech = mech->mechanism;
    g.data.clear();
    return CKR_OK;
}

// RSASSA-PSS over a SHA-256 digest with libcrypto.
bool pss_sign(const unsigned char *digest, unsigned char *sig, std::size_t *sig_len)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(g.pkey, nullptr);
    // The steps depend on each other: the context must be set up for signing before it takes
    // parameters, and the padding must be PSS before a salt length is accepted. EVP_PKEY_sign
    // takes the digest and does not hash again.
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) == 1 && EVP_PKEY_sign(ctx, sig, sig_len, digest, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The signature the mode asks for, into out (room for 512 bytes).
CK_RV make_signature(const unsigned char *digest, unsigned char *out, CK_ULONG *len)
{
    // Checked before anything is signed or counted; finish_sign then ends the operation, so the
    // caller has to start again with C_SignInit.
    if (g.mode == "always-auth" && !g.context_login) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    unsigned char sig[512];
    std::size_t sig_len = sizeof sig;
    bool b_signed = pss_sign(digest, sig, &sig_len);
    // An honest signature begins with 0x30 now and then (its salt is
    // random): drawn again, so that asn1:N makes exactly N of them.
    for (int i = 0; b_signed && g.mode.rfind("asn1:", 0) == 0 && g.asn1_left == 0U && sig[0] == 0x30U && i < 64;
         i++) {
        // EVP_PKEY_sign reads this as the room available and overwrites it with the length, so it
        // is set back before each draw.
        sig_len = sizeof sig;
        b_signed = pss_sign(digest, sig, &sig_len);
    }
    if (!b_signed) {
        return CKR_FUNCTION_FAILED;
    }
    g.signatures++;
    if (g.mode == "bad-sig") {
        // One flipped bit leaves the length and the first byte as they were, so the fault shows
        // only when the signature is verified.
        sig[100] ^= 0x01U;
    }
    // Overwrites the first byte of a genuine signature. With asn1:2 the counter goes 2, 1, 0 and
    // the third signature is left alone; asn1-always needs no counter.
    if (g.mode == "asn1-always" || g.asn1_left > 0U) {
        sig[0] = 0x30U;
        if (g.asn1_left > 0U) {
            g.asn1_left--;
        }
    }
    if (g.mode == "short-sig") {
        sig_len = 255U;
    }
    if (g.mode == "long-sig") {
        // The regions overlap, hence memmove. A 256-byte signature becomes 257 bytes with a zero
        // in front, the same number as an integer but of the wrong length.
        std::memmove(sig + 1, sig, sig_len);
        sig[0] = 0U;
        sig_len++;
    }
    // A size query is answered after the mode has been applied, so it reports 255 or 257 in the
    // modes that change the length.
    if (out == nullptr) {
        *len = sig_len;
        return CKR_OK;
    }
    if (*len < sig_len) {
        *len = sig_len;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, sig, sig_len);
    *len = sig_len;
    return CKR_OK;
}

// A successful size query (null out) keeps the operation open for the call that fetches the
// signature; every other outcome ends it.
CK_RV finish_sign(const unsigned char *digest, unsigned char *out, CK_ULONG *len)
{
    const CK_RV rv = make_signature(digest, out, len);
    if (out != nullptr || rv != CKR_OK) {
        g.signing = false;
    }
    return rv;
}

CK_RV C_Sign_(CK_SESSION_HANDLE, unsigned char *data, CK_ULONG data_len, unsigned char *sig, CK_ULONG *sig_len)
{
    if (!g.signing) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    unsigned char digest[32];
    // With this mechanism the caller has already hashed, so exactly 32 bytes must arrive. The
    // other one hashes the data here, and both go on with a SHA-256 digest.
    if (g.mech == CKM_RSA_PKCS_PSS) {
        if (data_len != 32U) {
            g.signing = false;
            return CKR_DATA_LEN_RANGE;
        }
        std::memcpy(digest, data, 32);
    } else {
        unsigned int n = 0;
        EVP_Digest(data, data_len, digest, &n, EVP_sha256(), nullptr);
    }
    return finish_sign(digest, sig, sig_len);
}

CK_RV C_SignUpdate_(CK_SESSION_HANDLE, unsigned char *part, CK_ULONG len)
{
    // Data in parts makes sense only for the mechanism that hashes; a ready digest has to go
    // through C_Sign. A call out of place also drops the operation in progress.
    if (!g.signing || g.mech != CKM_SHA256_RSA_PKCS_PSS) {
        g.signing = false;
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    g.data.insert(g.data.end(), part, part + len);
    return CKR_OK;
}

CK_RV C_SignFinal_(CK_SESSION_HANDLE, unsigned char *sig, CK_ULONG *sig_len)
{
    if (!g.signing || g.mech != CKM_SHA256_RSA_PKCS_PSS) {
        g.signing = false;
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    unsigned char digest[32];
    unsigned int n = 0;
    // The gathered bytes are kept, so a size query followed by a second C_SignFinal hashes the
    // same data; C_SignInit_ clears them.
    EVP_Digest(g.data.data(), g.data.size(), digest, &n, EVP_sha256(), nullptr);
    return finish_sign(digest, sig, sig_len);
}

// The template's value of type, or empty.
std::vector<unsigned char> tmpl_value(const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    for (CK_ULONG i = 0; i < count; i++) {
        // An entry with a null value counts as absent, so a missing label or id comes out empty
        // and is stored as "-".
        if (tmpl[i].type == type && tmpl[i].pValue != nullptr) {
            const auto *p = static_cast<const unsigned char *>(tmpl[i].pValue);
            return std::vector<unsigned char>(p, p + tmpl[i].ulValueLen);
        }
    }
    return {};
}

// A pair under the private template's label and id, into the store (the
// public key's numbers are the double's own key's).
CK_RV C_GenerateKeyPair_(CK_SESSION_HANDLE, CK_MECHANISM *mech, CK_ATTRIBUTE *, CK_ULONG, CK_ATTRIBUTE *priv_tmpl,
                         CK_ULONG priv_count, CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv)
{
    if (mech == nullptr || mech->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) {
        return CKR_MECHANISM_INVALID;
    }
    if (!g.logged_in) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    // Passed before the lock is taken: a run held at the gate with the lock would block every
    // other process at its next look at the store.
    pass_gate("gen");
    const int fd = lock_store();
    if (fd < 0) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // Reading, numbering and writing happen under one lock, so two racing processes cannot be
    // given the same handles.
    std::vector<Made> objs = read_store(fd);
    CK_OBJECT_HANDLE next = FIRST_MADE;
    for (const Made &m : objs) {
        // One above the highest handle in use: an empty store gives the pair 100 and 101, and a
        // store holding those gives 102 and 103.
        next = m.handle >= next ? m.handle + 1U : next;
    }
    const std::vector<unsigned char> label = tmpl_value(priv_tmpl, priv_count, CKA_LABEL);
    const std::vector<unsigned char> id = tmpl_value(priv_tmpl, priv_count, CKA_ID);
    objs.push_back({next, CKO_PUBLIC_KEY, label, id});
    objs.push_back({next + 1U, CKO_PRIVATE_KEY, label, id});
    write_store(fd, objs);
    unlock_store(fd);
    *pub = next;
    *priv = next + 1U;
    // Arms the post gate in this process only; C_FindObjectsInit_ consumes it.
    g.post_gate = true;
    return CKR_OK;
}

// Removes one object, so a generated pair takes two calls. The fixed objects are not in the store
// and give CKR_OBJECT_HANDLE_INVALID, as does any handle when there is no store.
CK_RV C_DestroyObject_(CK_SESSION_HANDLE, CK_OBJECT_HANDLE obj)
{
    if (g.mode == "no-destroy") {
        return CKR_ACTION_PROHIBITED;
    }
    const int fd = lock_store();
    std::vector<Made> objs = fd >= 0 ? read_store(fd) : std::vector<Made>();
    CK_RV rv = CKR_OBJECT_HANDLE_INVALID;
    for (std::size_t i = 0; i < objs.size(); i++) {
        if (objs[i].handle == obj) {
            objs.erase(objs.begin() + static_cast<std::ptrdiff_t>(i));
            write_store(fd, objs);
            rv = CKR_OK;
            break;
        }
    }
    unlock_store(fd);
    return rv;
}

// Declared ahead because make_list needs its address, while its body needs g_list, which make_list
// builds.
CK_RV C_GetFunctionList_(CK_FUNCTION_LIST **list);

CK_FUNCTION_LIST make_list()
{
    // The members start out indeterminate, so each entry of the table must be assigned below; one
    // left out would be a wild pointer for the caller.
    CK_FUNCTION_LIST f;
    f.version.major = 2;
    f.version.minor = 40;
    f.C_Initialize = C_Initialize_;
    f.C_Finalize = C_Finalize_;
    f.C_GetInfo = C_GetInfo_;
    f.C_GetFunctionList = C_GetFunctionList_;
    f.C_GetSlotList = C_GetSlotList_;
    f.C_GetSlotInfo = C_GetSlotInfo_;
    f.C_GetTokenInfo = C_GetTokenInfo_;
    f.C_GetMechanismList = C_GetMechanismList_;
    f.C_GetMechanismInfo = C_GetMechanismInfo_;
    f.C_InitToken = not_supported;
    f.C_InitPIN = not_supported;
    f.C_SetPIN = not_supported;
    f.C_OpenSession = C_OpenSession_;
    f.C_CloseSession = C_CloseSession_;
    f.C_CloseAllSessions = C_CloseAllSessions_;
    f.C_GetSessionInfo = C_GetSessionInfo_;
    f.C_GetOperationState = not_supported;
    f.C_SetOperationState = not_supported;
    f.C_Login = C_Login_;
    f.C_Logout = C_Logout_;
    f.C_CreateObject = not_supported;
    f.C_CopyObject = not_supported;
    f.C_DestroyObject = C_DestroyObject_;
    f.C_GetObjectSize = not_supported;
    f.C_GetAttributeValue = C_GetAttributeValue_;
    f.C_SetAttributeValue = not_supported;
    f.C_FindObjectsInit = C_FindObjectsInit_;
    f.C_FindObjects = C_FindObjects_;
    f.C_FindObjectsFinal = C_FindObjectsFinal_;
    f.C_EncryptInit = not_supported;
    f.C_Encrypt = not_supported;
    f.C_EncryptUpdate = not_supported;
    f.C_EncryptFinal = not_supported;
    f.C_DecryptInit = not_supported;
    f.C_Decrypt = not_supported;
    f.C_DecryptUpdate = not_supported;
    f.C_DecryptFinal = not_supported;
    f.C_DigestInit = not_supported;
    f.C_Digest = not_supported;
    f.C_DigestUpdate = not_supported;
    f.C_DigestKey = not_supported;
    f.C_DigestFinal = not_supported;
    f.C_SignInit = C_SignInit_;
    f.C_Sign = C_Sign_;
    f.C_SignUpdate = C_SignUpdate_;
    f.C_SignFinal = C_SignFinal_;
    f.C_SignRecoverInit = not_supported;
    f.C_SignRecover = not_supported;
    f.C_VerifyInit = not_supported;
    f.C_Verify = not_supported;
    f.C_VerifyUpdate = not_supported;
    f.C_VerifyFinal = not_supported;
    f.C_VerifyRecoverInit = not_supported;
    f.C_VerifyRecover = not_supported;
    f.C_DigestEncryptUpdate = not_supported;
    f.C_DecryptDigestUpdate = not_supported;
    f.C_SignEncryptUpdate = not_supported;
    f.C_DecryptVerifyUpdate = not_supported;
    f.C_GenerateKey = not_supported;
    f.C_GenerateKeyPair = C_GenerateKeyPair_;
    f.C_WrapKey = not_supported;
    f.C_UnwrapKey = not_supported;
    f.C_DeriveKey = not_supported;
    f.C_SeedRandom = not_supported;
    f.C_GenerateRandom = not_supported;
    f.C_GetFunctionStatus = not_supported;
    f.C_CancelFunction = not_supported;
    f.C_WaitForSlotEvent = not_supported;
    return f;
}

// Built while the module is being loaded, before a caller can ask for it, and handed out by
// address, so it must last as long as the module.
CK_FUNCTION_LIST g_list = make_list();

CK_RV C_GetFunctionList_(CK_FUNCTION_LIST **list)
{
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &g_list;
    return CKR_OK;
}

}  // namespace

// The one entry point a PKCS#11 host looks up by name; it reaches all other functions through the
// table. The visibility attribute keeps it exported even when the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    return C_GetFunctionList_(list);
}
