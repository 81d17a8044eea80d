// How a failed expectation shows kivoimg's statuses: by name, not as raw bytes.
#ifndef TEST_KIVOIMG_PRINT_H
#define TEST_KIVOIMG_PRINT_H

#include <ostream>

#include "kivoimg/ground/kivoimg_status.h"

inline void PrintTo(KivoExit status, std::ostream *os)
{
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

#endif
