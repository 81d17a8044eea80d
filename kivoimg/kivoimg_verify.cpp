/*
 * Hashes files in pieces and reads signatures, treating a file whose length no longer matches its
 * measured size as an error. Raw and signed files share one path: iHashFile checks the file and
 * works out how much to hash, and iHashFd reads that much and then the signature, if there is one.
 * Digest and signature buffers belong to the caller and are meaningful only after KIVOIMG_OK,
 * since a late failure can leave them already written.
 */
#include "kivoimg/kivoimg_verify.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "crypto/sha256.h"
#include "kivoimg/kivoimg_util.h"
#include "prot/KivoImgProt.h"

namespace {

// One buffer of 1 MiB serves the whole file, so memory use does not grow with its length.
constexpr std::size_t HASH_CHUNK = 1U << 20U;

// Hash the first len bytes of an open file; when tail is not null, the next
// 256 bytes go there and must be the file's last. KIVOIMG_OK or
// KIVOIMG_ERROR after a message.
int iHashFd(int fd, const char *path, std::uint64_t len, std::uint8_t *digest, std::uint8_t *tail)
{
    std::vector<std::uint8_t> buf(HASH_CHUNK);
    sha256_context ctx;
    sha256_init(&ctx);
    std::uint64_t left = len;
    while (left > 0U) {
        const std::size_t want = (left < HASH_CHUNK) ? static_cast<std::size_t>(left) : HASH_CHUNK;
        const ssize_t n = read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file while bytes are still expected means the file shrank after it was measured.
        if (n <= 0) {
            vKivoErr("%s: %s", path, (n == 0) ? "changed while it was read" : std::strerror(errno));
            return KIVOIMG_ERROR;
        }
        if (sha256_process(&ctx, buf.data(), static_cast<std::uint32_t>(n)) != 0) {
            vKivoErr("%s: cannot hash it", path);
            return KIVOIMG_ERROR;
        }
        left -= static_cast<std::uint64_t>(n);
    }
    sha256_done(&ctx, digest);
    std::size_t got = 0U;
    const std::size_t tail_len = (tail != nullptr) ? KIVO_RSA_BYTES : 0U;
    std::uint8_t extra = 0U;
    // One byte beyond the expected end tells a file that grew meanwhile.
    for (;;) {
        // Once the tail is full, or at once when there is none, the read asks for a single byte
        // into extra. Getting one makes got exceed tail_len, which the check after the loop
        // reports; end of file leaves them equal.
        std::uint8_t *dst = (got < tail_len) ? tail + got : &extra;
        const ssize_t n = read(fd, dst, (got < tail_len) ? tail_len - got : 1U);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            vKivoErr("%s: %s", path, std::strerror(errno));
            return KIVOIMG_ERROR;
        }
        if (n == 0 || got + static_cast<std::size_t>(n) > tail_len) {
            got += static_cast<std::size_t>(n);
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got != tail_len) {
        vKivoErr("%s: changed while it was read", path);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

int iHashFile(const char *path, const char *what, bool b_signed, std::uint8_t *digest, std::uint8_t *sig)
{
    std::uint64_t size = 0U;
    if (iCheckInputFile(path, what, &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (b_signed && size == 0U) {
        vKivoErr("%s: is empty, not %s", path, what);
        return KIVOIMG_ERROR;
    }
    // This keeps the subtraction below from wrapping around. A file of exactly 256 bytes passes,
    // and its digest is that of no data.
    if (b_signed && size < KIVO_RSA_BYTES) {
        vKivoErr("%s: %llu bytes, shorter than a 256-byte signature; not %s", path,
                 static_cast<unsigned long long>(size), what);
        return KIVOIMG_ERROR;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vKivoErr("%s: cannot open %s: %s", path, what, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    // A signed file of 1000 bytes has 744 hashed and the last 256 copied to sig. iHashFd leaves
    // the descriptor open on every return, so it is closed here.
    const int i_ret = iHashFd(fd, path, b_signed ? size - KIVO_RSA_BYTES : size, digest, b_signed ? sig : nullptr);
    close(fd);
    return i_ret;
}

}  // namespace

int iKivoReadSigFile(const char *path, std::uint8_t *sig, std::string *reason)
{
    std::uint64_t size = 0U;
    if (iCheckInputFile(path, "a signature file", &size) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (size == 0U) {
        vKivoErr("%s: is empty, not a signature file", path);
        return KIVOIMG_ERROR;
    }
    // A wrong length is a verdict on the signature, not a failure to read it, so it goes to
    // *reason for the caller to report.
    if (size != KIVO_RSA_BYTES) {
        *reason = "signature file is " + std::to_string(size) + " bytes, not 256";
        return KIVOIMG_INVALID;
    }
    std::vector<std::uint8_t> data;
    if (iReadWholeFile(path, "a signature file", KIVO_RSA_BYTES, false, &data) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::memcpy(sig, data.data(), KIVO_RSA_BYTES);
    return KIVOIMG_OK;
}

int iKivoHashRawFile(const char *path, std::uint8_t *digest)
{
    // An empty file is accepted here and gives the digest of no data.
    return iHashFile(path, "a file to check", false, digest, nullptr);
}

int iKivoHashSignedFile(const char *path, std::uint8_t *digest, std::uint8_t *sig)
{
    return iHashFile(path, "a signed image", true, digest, sig);
}
