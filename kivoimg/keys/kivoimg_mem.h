#ifndef KIVOIMG_MEM_H
#define KIVOIMG_MEM_H

#include "kivoimg/ground/kivoimg_status.h"

// libcrypto's memory wiped on release: the key-file decoder leaves pieces of
// a private key in blocks it frees (base64 text, DER, the key's integers), so
// every block libcrypto takes comes through functions that clear it before
// it goes back to the C library.

// Install the wiping functions. It must run before any other libcrypto call,
// since libcrypto accepts them only before its first allocation.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message (the caller must stop).
KivoExit iInstallCryptoWipingAlloc();

#endif
