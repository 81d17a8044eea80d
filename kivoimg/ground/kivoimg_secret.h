// A self-wiping byte buffer of fixed capacity for the companion's secrets.
#ifndef KIVOIMG_SECRET_H
#define KIVOIMG_SECRET_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/secure_wipe.h"

// Key files, configuration text and the like. The capacity is allocated once
// and never grows, so no reallocation leaves a copy behind; the whole
// capacity is wiped when the buffer goes. It cannot be copied: one owner,
// one wipe.
class KivoSecret {
public:
    KivoSecret() = default;
    explicit KivoSecret(std::size_t capacity) : buf_(new std::uint8_t[capacity]()), cap_(capacity) {}
    ~KivoSecret()
    {
        secure_wipe(buf_, cap_);
        delete[] buf_;
    }
    KivoSecret(const KivoSecret &) = delete;
    KivoSecret &operator=(const KivoSecret &) = delete;

    // Give a buffer made without a capacity its one capacity; false when it
    // has one already.
    bool bAllocate(std::size_t capacity)
    {
        if (buf_ != nullptr) {
            return false;
        }
        buf_ = new std::uint8_t[capacity]();
        cap_ = capacity;
        return true;
    }

    std::uint8_t *data() { return buf_; }
    const std::uint8_t *data() const { return buf_; }
    const char *text() const { return reinterpret_cast<const char *>(buf_); }
    std::size_t size() const { return len_; }
    std::size_t capacity() const { return cap_; }

    // The first len bytes count (len at most the capacity; false otherwise).
    bool bSetSize(std::size_t len)
    {
        if (len > cap_) {
            return false;
        }
        len_ = len;
        return true;
    }

    // Room for len more bytes at the end, to be filled by the caller; null,
    // and nothing added, beyond the capacity.
    std::uint8_t *pGrow(std::size_t len)
    {
        if (len > cap_ - len_) {
            return nullptr;
        }
        std::uint8_t *at = buf_ + len_;
        len_ += len;
        return at;
    }

    // Append len bytes; false, and nothing appended, beyond the capacity.
    bool bAppend(const void *src, std::size_t len)
    {
        std::uint8_t *at = pGrow(len);
        if (at != nullptr && len != 0U) {
            std::memcpy(at, src, len);
        }
        return at != nullptr;
    }

private:
    std::uint8_t *buf_ = nullptr;
    std::size_t cap_ = 0U;
    std::size_t len_ = 0U;
};

#endif
