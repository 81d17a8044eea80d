// How a failed expectation shows kivoimg's statuses and the key rule's answer: by name, not as raw bytes.
#ifndef TEST_KIVOIMG_PRINT_H
#define TEST_KIVOIMG_PRINT_H

#include <ostream>

#include "kivoimg/ground/kivoimg_rsakey.h"
#include "kivoimg/ground/kivoimg_status.h"

// GoogleTest finds a PrintTo by argument-dependent lookup, so each overload has to stay in the
// namespace of the enum it prints, or failures fall back to raw bytes.
inline void PrintTo(KivoExit status, std::ostream *os)
{
    // No default label, so a compiler that checks enum switches can point at a newly added status;
    // a value without a case reaches the numeric form below.
    switch (status) {
    case KivoExit::OK:
        *os << "KIVOIMG_OK";
        return;
    case KivoExit::INVALID:
        *os << "KIVOIMG_INVALID";
        return;
    case KivoExit::ERROR:
        *os << "KIVOIMG_ERROR";
        return;
    }
    *os << "KivoExit(" << iExitNumber(status) << ")";
}

inline void PrintTo(KivoCoreCode code, std::ostream *os)
{
    *os << "core code " << i4CoreNumber(code);
}

inline void PrintTo(KivoKeyFit fit, std::ostream *os)
{
    switch (fit) {
    case KivoKeyFit::ACCEPTED:
        *os << "KIVO_KEY_ACCEPTED";
        return;
    case KivoKeyFit::NOT_2048:
        *os << "KIVO_KEY_NOT_2048";
        return;
    case KivoKeyFit::NOT_65537:
        *os << "KIVO_KEY_NOT_65537";
        return;
    }
    *os << "KivoKeyFit(" << static_cast<int>(fit) << ")";
}

#endif
