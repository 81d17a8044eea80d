// 32-bit loads and stores in a fixed byte order.
#ifndef KIVO_BYTE_ORDER_H
#define KIVO_BYTE_ORDER_H

#include <cstdint>

// 32-bit loads and stores in a fixed byte order, one byte at a time, so that
// neither the host byte order nor the alignment of the buffer matters.
// SHA-256 and MGF1 counters are big-endian; the header fields, the loader
// header and the fixed-width arithmetic's words are little-endian.

inline std::uint32_t load_be32(const std::uint8_t *p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24U) | (static_cast<std::uint32_t>(p[1]) << 16U) |
           (static_cast<std::uint32_t>(p[2]) << 8U) | static_cast<std::uint32_t>(p[3]);
}

inline void store_be32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24U);
    p[1] = static_cast<std::uint8_t>(v >> 16U);
    p[2] = static_cast<std::uint8_t>(v >> 8U);
    p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t load_le32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8U) |
           (static_cast<std::uint32_t>(p[2]) << 16U) | (static_cast<std::uint32_t>(p[3]) << 24U);
}

inline void store_le32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8U);
    p[2] = static_cast<std::uint8_t>(v >> 16U);
    p[3] = static_cast<std::uint8_t>(v >> 24U);
}

#endif
