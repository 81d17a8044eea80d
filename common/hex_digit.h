// The value of one hexadecimal digit, shared by the configuration reader and the companion.
#ifndef KIVO_HEX_DIGIT_H
#define KIVO_HEX_DIGIT_H

#include <cstdint>

// 0 to 15 for a digit of either case, -1 for any other character.
constexpr std::int32_t iHexDigitVal(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

#endif
