// The token module's PIN sources (PIN file, the URI's pin-source and pin-value, the environment) and their wiping.

#include <cstdlib>
#include <cstring>

#include "common/secure_wipe.h"
#include "kivoimg/sign/kivo_p11.h"
#include "kivoimg/sign/kivo_p11_inner.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

constexpr const char *PIN_ENV = "KIVO_PKCS11_PIN";

// The first line of a PIN file, without its line end. 0 or -1 after a message.
std::int32_t iReadPinFile(const char *path, KivoP11Key *key)
{
    std::size_t n = 0U;
    if (iKivoReadSecretLine(path, "the PIN file", key->pin, KIVO_P11_PIN_MAX, &n) != KIVOIMG_OK) {
        return -1;
    }
    key->pin_len = static_cast<std::uint32_t>(n);
    return 0;
}

// pin-source names a file: "file:PATH", "file:///PATH" or a plain path.
std::int32_t iReadPinSource(const char *source, KivoP11Key *key)
{
    const char *path = source;
    if (std::strncmp(source, "file://", 7U) == 0) {
        path = source + 7;
    } else if (std::strncmp(source, "file:", 5U) == 0) {
        path = source + 5;
    } else if (std::strchr(source, ':') != nullptr && source[0] != '/' && source[0] != '.') {
        vKivoErr("the URI's pin-source (%s) is not a file: only file: PIN sources are read", source);
        return -1;
    }
    return iReadPinFile(path, key);
}

std::int32_t iCopyPin(const char *pin, const char *what, KivoP11Key *key)
{
    const std::size_t n = std::strlen(pin);
    if (n == 0U || n > KIVO_P11_PIN_MAX) {
        vKivoErr("the PIN from %s is empty or longer than %u bytes", what, KIVO_P11_PIN_MAX);
        return -1;
    }
    std::memcpy(key->pin, pin, n + 1U);
    key->pin_len = static_cast<std::uint32_t>(n);
    return 0;
}

}  // namespace

// The PIN into key->pin, from the first source given. 0, or -1 after a
// message (none given or unusable).
std::int32_t iP11ObtainPin(const KivoP11Args *args, P11KitUri *uri, KivoP11Key *key)
{
    if (args->pin_file != nullptr) {
        return iReadPinFile(args->pin_file, key);
    }
    const char *source = p11_kit_uri_get_pin_source(uri);
    if (source != nullptr) {
        return iReadPinSource(source, key);
    }
    const char *value = p11_kit_uri_get_pin_value(uri);
    if (value != nullptr) {
        return iCopyPin(value, "the URI's pin-value", key);
    }
    const char *env = std::getenv(PIN_ENV);
    if (env != nullptr && env[0] != '\0') {
        return iCopyPin(env, PIN_ENV, key);
    }
    vKivoErr("the token needs a PIN: give --pin-file FILE, pin-source=file:FILE in the URI, or %s", PIN_ENV);
    return -1;
}

void vP11WipePin(KivoP11Key *key)
{
    secure_wipe(key->pin, sizeof key->pin);
    key->pin_len = 0U;
}

// Was a PIN given in any of the ways a PIN can be given?
bool bP11PinGiven(const KivoP11Args *args, P11KitUri *uri)
{
    const char *env = std::getenv(PIN_ENV);
    return args->pin_file != nullptr || p11_kit_uri_get_pin_source(uri) != nullptr ||
           p11_kit_uri_get_pin_value(uri) != nullptr || (env != nullptr && env[0] != '\0');
}

// Take the PIN out of the parsed URI, overwriting p11-kit's copy first.
void vP11DropUriPin(P11KitUri *uri)
{
    const char *value = p11_kit_uri_get_pin_value(uri);
    if (value != nullptr) {
        secure_wipe(const_cast<char *>(value), std::strlen(value));
        p11_kit_uri_set_pin_value(uri, nullptr);
    }
}
