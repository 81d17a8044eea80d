// kivoimg pubkey's forms of a public key: PEM, DER, modulus digits, C header, JSON.

#include "kivoimg/keys/kivoimg_pubkey.h"

#include <cctype>
#include <cstring>

#include "crypto/rsa_pss.h"
#include "crypto/sha256.h"
#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

// Bytes per line of the C header's array: 12 fit within 80 columns.
constexpr std::size_t C_BYTES_PER_LINE = 12U;

// Words a symbol cannot be, since the header must compile as C and as C++.
const char *const KEYWORDS[] = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
    "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
    "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
    "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "restrict", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast",
    "struct", "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid",
    "typename", "typeof", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while",
    "xor", "xor_eq", "_Alignas", "_Alignof", "_Atomic", "_Bool", "_Complex", "_Generic", "_Imaginary",
    "_Noreturn", "_Static_assert", "_Thread_local",
};

// Names a compiler predefines as macros (to 1) in its default, GNU modes
// for some Linux target, beside reserved ones: the array would become "1[...]".
// From cc -dM -E on x86 (32 and 64 bits), MIPS, SPARC and PowerPC.
const char *const PREDEFINED[] = {
    "linux", "unix", "i386", "mips", "MIPSEB", "MIPSEL", "sparc", "sun", "PPC", "powerpc",
};

// Names the header may not define although they are identifiers: main, and
// what the implementation reserves at file scope in C and C++ (a leading
// '_', which covers "__" and '_' with a capital; "__" anywhere for C++);
// the macros made from the name in capitals begin as the name does.
bool bReservedName(const char *name)
{
    if (name[0] == '_' || std::strstr(name, "__") != nullptr || std::strcmp(name, "main") == 0) {
        return true;
    }
    for (const char *pre : PREDEFINED) {
        if (std::strcmp(name, pre) == 0) {
            return true;
        }
    }
    return false;
}

// The modulus least significant byte first: how the device's public
// operation reads AUTH_PARAM_N (its bytes reversed, then 32-bit words).
void vDeviceOrder(const std::uint8_t *n, std::uint8_t *out)
{
    for (std::uint32_t i = 0U; i < KIVO_RSA_BYTES; i++) {
        out[i] = n[KIVO_RSA_BYTES - 1U - i];
    }
}

std::string sUpper(const std::string &s)
{
    std::string u = s;
    for (char &c : u) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return u;
}

std::string sCHeader(const std::uint8_t *n, const std::string &name)
{
    std::uint8_t dev[KIVO_RSA_BYTES];
    vDeviceOrder(n, dev);
    const std::string up = sUpper(name);
    std::string h = "/* RSA-2048 public key for the device's signature check, written by kivoimg pubkey.\n"
                    " * " + sKivoKeyLine(n) + "\n"
                    " *   (SHA-256 of the key's DER SubjectPublicKeyInfo)\n"
                    " * " + name + " holds the modulus least significant byte first: AUTH_PARAM_N\n"
                    " * reversed, the order the device's fixed-width public operation takes. */\n"
                    "#ifndef " + up + "_H\n#define " + up + "_H\n\n"
                    "#define " + up + "_LEN 256\n"
                    "#define " + up + "_E " + std::to_string(KIVO_RSA_PUBLIC_EXPONENT) + "UL\n\n"
                    "static const unsigned char " + name + "[" + up + "_LEN] = {\n";
    for (std::uint32_t i = 0U; i < KIVO_RSA_BYTES; i += C_BYTES_PER_LINE) {
        h += "   ";
        for (std::uint32_t j = i; j < i + C_BYTES_PER_LINE && j < KIVO_RSA_BYTES; j++) {
            h += " 0x" + sToHex(dev + j, 1U) + ",";
        }
        h += "\n";
    }
    return h + "};\n\n#endif /* " + up + "_H */\n";
}

std::string sSha256Hex(const std::uint8_t *p, std::size_t len)
{
    std::uint8_t d[32];
    sha256(p, static_cast<std::uint32_t>(len), d);
    return sToHex(d, sizeof d);
}

}  // namespace

KivoResult tKivoPubResult(const std::uint8_t *n)
{
    std::uint8_t der[KIVO_SPKI_DER_BYTES];
    std::uint8_t dev[KIVO_RSA_BYTES];
    vKivoSpkiDer(n, der);
    vDeviceOrder(n, dev);
    const std::string pem = sKivoSpkiPem(n);
    return {{"fingerprint", sKivoFingerprintHex(n), ""},
            {"bits", KIVO_RSA_BYTES * 8U, ""},
            {"exponent", KIVO_RSA_PUBLIC_EXPONENT, ""},
            {"modulus", sToHex(n, KIVO_RSA_BYTES), ""},
            {"modulus_sha256", sSha256Hex(n, KIVO_RSA_BYTES), ""},
            {"device_modulus", sToHex(dev, sizeof dev), ""},
            {"device_modulus_sha256", sSha256Hex(dev, sizeof dev), ""},
            {"der", sToHex(der, sizeof der), ""},
            {"der_sha256", sSha256Hex(der, sizeof der), ""},
            {"pem", pem, ""},
            {"pem_sha256", sSha256Hex(reinterpret_cast<const std::uint8_t *>(pem.data()), pem.size()), ""}};
}

KivoJson tKivoPubJson(const std::uint8_t *n)
{
    KivoJson doc = tKivoJsonDoc("pubkey");
    vResultMembers(tKivoPubResult(n), &doc);
    return doc;
}

namespace {

std::vector<std::uint8_t> tBytes(const std::string &s)
{
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace

bool bKivoPubForm(const char *name, std::int32_t *form)
{
    static const char *const NAMES[] = {"pem", "der", "modulus", "c", "json"};
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(sizeof NAMES / sizeof NAMES[0]); i++) {
        if (std::strcmp(name, NAMES[i]) == 0) {
            *form = i;
            return true;
        }
    }
    return false;
}

bool bKivoCIdentifier(const char *name)
{
    if (name[0] == '\0' || std::isdigit(static_cast<unsigned char>(name[0])) != 0) {
        return false;
    }
    for (const char *p = name; *p != '\0'; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80U || (std::isalnum(c) == 0 && c != '_')) {
            return false;
        }
    }
    for (const char *kw : KEYWORDS) {
        if (std::strcmp(name, kw) == 0) {
            return false;
        }
    }
    return !bReservedName(name);
}

std::vector<std::uint8_t> tKivoPubForm(const std::uint8_t *n, std::int32_t form, const std::string &name)
{
    if (form == KIVO_PUB_DER) {
        std::vector<std::uint8_t> der(KIVO_SPKI_DER_BYTES);
        vKivoSpkiDer(n, der.data());
        return der;
    }
    if (form == KIVO_PUB_MODULUS) {
        return tBytes(sToHex(n, KIVO_RSA_BYTES) + "\n");
    }
    if (form == KIVO_PUB_C) {
        return tBytes(sCHeader(n, name));
    }
    if (form == KIVO_PUB_JSON) {
        return tBytes(sKivoJsonText(tKivoPubJson(n)));
    }
    return tBytes(sKivoSpkiPem(n));
}

std::string sKivoPubDigest(const std::uint8_t *n, std::int32_t form)
{
    std::uint8_t buf[KIVO_SPKI_DER_BYTES];
    if (form == KIVO_PUB_DER) {
        vKivoSpkiDer(n, buf);
        return sSha256Hex(buf, KIVO_SPKI_DER_BYTES);
    }
    if (form == KIVO_PUB_MODULUS) {
        return sSha256Hex(n, KIVO_RSA_BYTES);
    }
    if (form == KIVO_PUB_C) {
        vDeviceOrder(n, buf);
        return sSha256Hex(buf, KIVO_RSA_BYTES);
    }
    const std::string pem = sKivoSpkiPem(n);
    return sSha256Hex(reinterpret_cast<const std::uint8_t *>(pem.data()), pem.size());
}
