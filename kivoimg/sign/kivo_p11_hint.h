// What a token look-up saw, for the message when nothing matched, and the hint to quote a URI the shell cut.
#ifndef KIVO_P11_HINT_H
#define KIVO_P11_HINT_H

#include <cstddef>
#include <string>

#include <p11-kit/pkcs11.h>

// The tokens in the slots, as "tokens seen: "LABEL" (serial S), ..." or
// "no tokens seen"; a few at most, then how many more.
std::string sKivoP11TokensSeen(CK_FUNCTION_LIST *mod, const CK_SLOT_ID *slots, CK_ULONG count);

// The keys a session shows, as "keys seen: "LABEL" (id HEX), ..." or "no keys seen".
std::string sKivoP11KeysSeen(CK_FUNCTION_LIST *mod, CK_SESSION_HANDLE session);

// The module in use ("module PATH", or p11-kit's proxy when path is null);
// for p11-kit's client module also whether P11_KIT_SERVER_ADDRESS is set.
std::string sKivoP11ModuleSeen(const char *path);

// The shell ends a command at an unquoted ';': a PKCS#11 URI cut there
// loses its object= or id=, and what follows becomes another command. A
// hint to quote the URI when key looks cut or a file argument begins with
// "pkcs11:", else "". The URI is shown without its pin-value.
std::string sKivoUriQuoteHint(const char *key, const char *const *files, std::size_t n_files);

#endif
