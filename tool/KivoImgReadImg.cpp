// The driver's image steps: size, read and padding, and the checks that the
// image read is the one measured and that no output is an input.

#include "tool/KivoImgReadImg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/secure_wipe.h"
#include "crypto/sha256.h"
#include "prot/KivoImgOutFile.h"
#include "prot/KivoImgProtCfgFileProc.h"

namespace {

void vCloseImg(std::FILE *fp, const char *in_file)
{
    if (std::fclose(fp) != 0) {
        std::printf("Error: fail to close kivo image binary file (%s)\n", in_file);
    }
}

// The image buffer; a large one in whole 2 MiB pages where the system offers
// them on request, so that reading the image does not stop at a page fault
// every 4 KiB. Released with std::free like any other.
std::uint8_t *pucAllocImgBuf(std::uint32_t ui4_sz)
{
    constexpr std::size_t HUGE_PAGE = 2U * 1024U * 1024U;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (ui4_sz >= HUGE_PAGE) {
        void *p = nullptr;
        if (posix_memalign(&p, HUGE_PAGE, ui4_sz) != 0) {
            return nullptr;
        }
        (void)madvise(p, ui4_sz & ~(HUGE_PAGE - 1U), MADV_HUGEPAGE);  // only advice: failure is harmless
        return static_cast<std::uint8_t *>(p);
    }
#endif
    return static_cast<std::uint8_t *>(std::malloc(ui4_sz != 0U ? ui4_sz : 1U));
}

bool bSameFile(const struct stat *st, dev_t dev, ino_t ino)
{
    return st->st_dev == dev && st->st_ino == ino;
}

// After the read: is the open image (fd) still the file that was measured?
// 0, or -9 after a message.
std::int32_t iCheckImgUnchanged(int fd, const char *in_file, const ImgIdentity *id)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !id->b_known || !bSameFile(&st, id->dev, id->ino) ||
        static_cast<std::uint64_t>(st.st_size) != id->size) {
        std::printf("Error: kivo image binary file (%s) changed while it was read\n", in_file);
        return -9;
    }
    return 0;
}

// Identity of the image before its size is measured. A name that cannot be
// looked up fails the size query that follows.
void vNoteImgIdentity(const char *in_file, ImgIdentity *id)
{
    struct stat st;
    id->b_known = (stat(in_file, &st) == 0);
    id->dev = id->b_known ? st.st_dev : 0;
    id->ino = id->b_known ? st.st_ino : 0;
}

// Bytes the reader thread hands to the hasher at a time: large enough that
// the hand-over costs nothing against hashing them (about half a
// millisecond), small enough that the hash of the last chunk, which nothing
// overlaps, stays short.
constexpr std::uint32_t READ_CHUNK = 1024U * 1024U;

// The reader's stack: it calls fread and nothing deeper.
constexpr std::size_t READER_STACK = 128U * 1024U;
constexpr std::size_t READER_STACK_ALIGN = 4096U;

// The image read by a thread of its own while the caller hashes what has
// arrived. The reader owns fp and the unread part of buf; ready and done,
// under lock, tell the hasher how far it may go.
struct ImgReadJob {
    std::FILE *fp;
    std::uint8_t *buf;
    std::uint32_t img_sz;
    pthread_mutex_t lock;
    pthread_cond_t moved;
    std::uint32_t ready;  // bytes read so far
    bool b_done;          // the reader has stopped (all read, or a short read)
};

void vPostProgress(ImgReadJob *job, std::uint32_t ready, bool b_done)
{
    pthread_mutex_lock(&job->lock);
    job->ready = ready;
    job->b_done = b_done;
    pthread_cond_signal(&job->moved);
    pthread_mutex_unlock(&job->lock);
}

void *pvReadChunks(void *arg)
{
    ImgReadJob *job = static_cast<ImgReadJob *>(arg);
    std::uint32_t got = 0U;
    bool b_short = false;
    while (got < job->img_sz && !b_short) {
        const std::uint32_t want = (job->img_sz - got < READ_CHUNK) ? job->img_sz - got : READ_CHUNK;
        const std::size_t n = std::fread(job->buf + got, 1U, want, job->fp);
        got += static_cast<std::uint32_t>(n);
        b_short = (n != want);
        vPostProgress(job, got, got == job->img_sz || b_short);
    }
    if (job->img_sz == 0U) {
        vPostProgress(job, 0U, true);
    }
    return nullptr;
}

// Waits until the reader is past *hashed or has stopped; gives how far it is.
std::uint32_t ui4AwaitProgress(ImgReadJob *job, std::uint32_t hashed, bool *b_done)
{
    pthread_mutex_lock(&job->lock);
    while (job->ready == hashed && !job->b_done) {
        pthread_cond_wait(&job->moved, &job->lock);
    }
    const std::uint32_t ready = job->ready;
    *b_done = job->b_done;
    pthread_mutex_unlock(&job->lock);
    return ready;
}

// Reads img_sz bytes into buf on a thread of its own, feeding each chunk to
// ctx as it lands. The bytes read (img_sz unless the read fell short), or
// -1 when no thread could be started and nothing was read.
std::int64_t i8ReadHashing(std::FILE *fp, std::uint8_t *buf, std::uint32_t img_sz, sha256_context *ctx,
                           bool *b_hash_ok)
{
    ImgReadJob job = {fp, buf, img_sz, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0U, false};
    // The reader runs on a stack of our own, released after the join: a
    // stack the C library provides it keeps (with its thread record) for
    // threads to come, and this run makes no other.
    void *stack = nullptr;
    pthread_attr_t attr;
    if (posix_memalign(&stack, READER_STACK_ALIGN, READER_STACK) != 0) {
        return -1;
    }
    pthread_t reader;
    const bool b_started = pthread_attr_init(&attr) == 0 &&
                           pthread_attr_setstack(&attr, stack, READER_STACK) == 0 &&
                           pthread_create(&reader, &attr, pvReadChunks, &job) == 0;
    (void)pthread_attr_destroy(&attr);
    if (!b_started) {
        std::free(stack);
        return -1;
    }
    // Progress and the end come together, so once the reader has stopped
    // the bytes it gave last are the whole of what it read.
    std::uint32_t hashed = 0U;
    bool b_done = false;
    do {
        const std::uint32_t ready = ui4AwaitProgress(&job, hashed, &b_done);
        if (ready > hashed && *b_hash_ok) {
            *b_hash_ok = (sha256_process(ctx, buf + hashed, ready - hashed) == 0);
        }
        hashed = ready;
    } while (!b_done);
    pthread_join(reader, nullptr);
    std::free(stack);
    pthread_cond_destroy(&job.moved);
    pthread_mutex_destroy(&job.lock);
    return hashed;
}

// Reads the image into buf (whose padding is already zero). With a digest
// wanted, the read runs on a thread while this one hashes, and on success
// the digest of all padded_sz bytes is in digest with *b_hashed set; when no
// thread can start, the image is read here in one request and left
// unhashed. true when all img_sz bytes came.
bool bReadImgBytes(std::FILE *fp, std::uint8_t *buf, std::uint32_t img_sz, std::uint32_t padded_sz,
                   std::uint8_t *digest, bool *b_hashed)
{
    if (digest != nullptr) {
        sha256_context ctx;
        bool b_hash_ok = (sha256_init(&ctx) == 0);
        const std::int64_t got = i8ReadHashing(fp, buf, img_sz, &ctx, &b_hash_ok);
        if (got >= 0) {
            b_hash_ok = b_hash_ok && sha256_process(&ctx, buf + img_sz, padded_sz - img_sz) == 0 &&
                        sha256_done(&ctx, digest) == 0;
            *b_hashed = b_hash_ok && got == img_sz;
            secure_wipe(&ctx, sizeof ctx);
            return got == img_sz;
        }
        secure_wipe(&ctx, sizeof ctx);
    }
    return std::fread(buf, 1U, img_sz, fp) == img_sz;
}

// ---- streaming ----

// Bytes read, hashed and written at a time when the image is streamed: a
// few of these are all the memory the run holds of the image, whatever its
// size. At about an eighth of a millisecond of hashing each, the hand-over
// costs nothing against them, and a 1 MiB image is already four pieces
// whose reading overlaps the hash (1 MiB pieces measured 5 % slower there,
// the same at 64 MiB).
constexpr std::uint32_t STREAM_PIECE = 256U * 1024U;
// Pieces in flight: the reader fills one while the hasher works on another.
constexpr std::uint32_t STREAM_SLOTS = 4U;
// Bytes handed to one write. Larger writes make the page cache take larger
// blocks of memory for the output, which after an idle pause the host must
// first give back to the machine, at the cost of the whole write.
constexpr std::uint32_t STREAM_WRITE = 64U * 1024U;

// The padded image as a run of pieces: piece k covers bytes
// [k * slot_sz, min((k + 1) * slot_sz, padded_sz)), the image's bytes read
// from fp and the padding as zeros. The reader fills slot k % slots and
// writes it to out; the hasher hashes it and frees the slot. Under lock,
// produced and consumed say how far each is.
struct StreamJob {
    std::FILE *fp;
    ImgTmpOut *out;  // null: nothing written
    std::uint8_t *ring;
    std::uint32_t slot_sz, slots, img_sz, padded_sz, pieces;
    pthread_mutex_t lock;
    pthread_cond_t moved;
    std::uint32_t produced, consumed;
    bool b_done;   // the reader has stopped
    bool b_short;  // ... because the image fell short
};

std::uint8_t *pucSlot(const StreamJob *job, std::uint32_t k)
{
    return job->ring + static_cast<std::size_t>(k % job->slots) * job->slot_sz;
}

std::uint32_t ui4PieceLen(const StreamJob *job, std::uint32_t k)
{
    const std::uint32_t off = k * job->slot_sz;
    return (job->padded_sz - off < job->slot_sz) ? job->padded_sz - off : job->slot_sz;
}

// Read piece k (its image bytes, then zeros) into its slot and pass it on to
// the output; a failed write is kept in out for the writer to report after
// the check, and the image is still read and hashed. false for a short read.
bool bFillPiece(StreamJob *job, std::uint32_t k)
{
    std::uint8_t *p = pucSlot(job, k);
    const std::uint32_t off = k * job->slot_sz;
    const std::uint32_t len = ui4PieceLen(job, k);
    const std::uint32_t data = (off >= job->img_sz) ? 0U : ((job->img_sz - off < len) ? job->img_sz - off : len);
    if (data != 0U && std::fread(p, 1U, data, job->fp) != data) {
        return false;
    }
    std::memset(p + data, 0, len - data);
    for (std::uint32_t done = 0U; job->out != nullptr && done < len; done += STREAM_WRITE) {
        (void)bWriteImgTmpOutV10(job->out, p + done, (len - done < STREAM_WRITE) ? len - done : STREAM_WRITE);
    }
    return true;
}

void vPostStream(StreamJob *job, std::uint32_t *counter, std::uint32_t value, bool b_done, bool b_short)
{
    pthread_mutex_lock(&job->lock);
    *counter = value;
    job->b_done = job->b_done || b_done;
    job->b_short = job->b_short || b_short;
    pthread_cond_broadcast(&job->moved);
    pthread_mutex_unlock(&job->lock);
}

void *pvStreamPieces(void *arg)
{
    StreamJob *job = static_cast<StreamJob *>(arg);
    for (std::uint32_t k = 0U; k < job->pieces; k++) {
        pthread_mutex_lock(&job->lock);
        while (k - job->consumed >= job->slots) {
            pthread_cond_wait(&job->moved, &job->lock);
        }
        pthread_mutex_unlock(&job->lock);
        if (!bFillPiece(job, k)) {
            vPostStream(job, &job->produced, k, true, true);
            return nullptr;
        }
        vPostStream(job, &job->produced, k + 1U, k + 1U == job->pieces, false);
    }
    vPostStream(job, &job->produced, job->pieces, true, false);
    return nullptr;
}

// Hash piece k (when ctx is not null).
void vHashPiece(const StreamJob *job, std::uint32_t k, sha256_context *ctx, bool *b_hash_ok)
{
    if (ctx != nullptr && *b_hash_ok) {
        *b_hash_ok = (sha256_process(ctx, pucSlot(job, k), ui4PieceLen(job, k)) == 0);
    }
}

// The hasher's side with the reader on a thread of its own. false when no
// thread could be started (nothing was read).
bool bStreamThreaded(StreamJob *job, sha256_context *ctx, bool *b_hash_ok)
{
    void *stack = nullptr;
    if (posix_memalign(&stack, READER_STACK_ALIGN, READER_STACK) != 0) {
        return false;
    }
    pthread_attr_t attr;
    pthread_t reader;
    const bool b_started = pthread_attr_init(&attr) == 0 && pthread_attr_setstack(&attr, stack, READER_STACK) == 0 &&
                           pthread_create(&reader, &attr, pvStreamPieces, job) == 0;
    (void)pthread_attr_destroy(&attr);
    if (!b_started) {
        std::free(stack);
        return false;
    }
    for (std::uint32_t k = 0U;; k++) {
        pthread_mutex_lock(&job->lock);
        while (job->produced == k && !job->b_done) {
            pthread_cond_wait(&job->moved, &job->lock);
        }
        const bool b_have = job->produced > k;
        pthread_mutex_unlock(&job->lock);
        if (!b_have) {
            break;
        }
        vHashPiece(job, k, ctx, b_hash_ok);
        vPostStream(job, &job->consumed, k + 1U, false, false);
    }
    pthread_join(reader, nullptr);
    std::free(stack);
    return true;
}

// Every piece read, written and hashed in turn on this thread.
void vStreamInline(StreamJob *job, sha256_context *ctx, bool *b_hash_ok)
{
    for (std::uint32_t k = 0U; k < job->pieces; k++) {
        if (!bFillPiece(job, k)) {
            job->b_short = true;
            return;
        }
        vHashPiece(job, k, ctx, b_hash_ok);
    }
}

// Stream the whole padded image through job; true when all of it came. With
// a digest wanted, *b_hashed tells whether digest holds its SHA-256.
bool bStreamImgBytes(StreamJob *job, std::uint8_t *digest, bool *b_hashed)
{
    sha256_context ctx;
    bool b_hash_ok = (digest != nullptr) && sha256_init(&ctx) == 0;
    sha256_context *hctx = (digest != nullptr) ? &ctx : nullptr;
    // Without a hash there is nothing for a second thread to overlap.
    if (hctx == nullptr || !bStreamThreaded(job, hctx, &b_hash_ok)) {
        vStreamInline(job, hctx, &b_hash_ok);
    }
    pthread_cond_destroy(&job->moved);
    pthread_mutex_destroy(&job->lock);
    if (digest != nullptr) {
        b_hash_ok = b_hash_ok && !job->b_short && sha256_done(&ctx, digest) == 0;
        *b_hashed = b_hash_ok;
        secure_wipe(&ctx, sizeof ctx);
    }
    return !job->b_short;
}

}  // namespace

std::uint32_t ui4MeasureImg(const char *in_file, ImgIdentity *id)
{
    vNoteImgIdentity(in_file, id);
    id->size = ui4GetFileSz(in_file);
    return id->size;
}

std::int32_t iReadPaddedImg(const char *in_file, std::uint32_t img_sz, std::uint32_t align_sz,
                            const ImgIdentity *id, std::uint8_t **img_buf, std::uint32_t *padded_sz)
{
    return iReadHashPaddedImg(in_file, img_sz, align_sz, id, img_buf, padded_sz, nullptr, nullptr);
}

std::int32_t iReadHashPaddedImg(const char *in_file, std::uint32_t img_sz, std::uint32_t align_sz,
                                const ImgIdentity *id, std::uint8_t **img_buf, std::uint32_t *padded_sz,
                                std::uint8_t *digest, bool *b_hashed)
{
    if (b_hashed != nullptr) {
        *b_hashed = false;
    }
    std::FILE *fp = std::fopen(in_file, "rb");
    if (fp == nullptr) {
        std::printf("Error: fail to open kivo image binary file (%s)\n", in_file);
        return -7;
    }
    const std::uint32_t ui4_padded = ui4PaddedImgSz(img_sz, align_sz);
    // An empty image still gets a buffer, so that it can be told from a failure.
    std::uint8_t *buf = pucAllocImgBuf(ui4_padded);
    if (buf == nullptr) {
        std::puts("Error: fail to allocate memory for kivo image binary file");
        vCloseImg(fp, in_file);
        return -8;
    }
    std::memset(buf + img_sz, 0, ui4_padded - img_sz);
    if (!bReadImgBytes(fp, buf, img_sz, ui4_padded, digest, b_hashed) ||
        iCheckImgUnchanged(fileno(fp), in_file, id) != 0) {
        std::printf("Error: fail to read data (%d) from kivo image binary file (%s)\n", static_cast<int>(img_sz),
                    in_file);
        std::free(buf);
        vCloseImg(fp, in_file);
        if (b_hashed != nullptr) {
            *b_hashed = false;
        }
        return -9;
    }
    if (std::fclose(fp) != 0) {
        std::printf("Error: fail to close kivo image binary file (%s)\n", in_file);
        std::free(buf);
        if (b_hashed != nullptr) {
            *b_hashed = false;
        }
        return -10;
    }
    *img_buf = buf;
    *padded_sz = ui4_padded;
    return 0;
}

bool bOutputIsInput(const char *what, const char *out_file, const char *cfg_file, const char *in_file,
                    const ImgIdentity *id)
{
    struct stat st_out;
    if (out_file == nullptr || stat(out_file, &st_out) != 0) {
        return false;
    }
    // The image as it was read, and whatever its name reaches now.
    struct stat st_in;
    if (bSameFile(&st_out, id->dev, id->ino) ||
        (stat(in_file, &st_in) == 0 && bSameFile(&st_out, st_in.st_dev, st_in.st_ino))) {
        std::printf("Error: %s (%s) is the same file as kivo image binary file (%s)\n", what, out_file, in_file);
        return true;
    }
    struct stat st_cfg;
    if (stat(cfg_file, &st_cfg) == 0 && bSameFile(&st_out, st_cfg.st_dev, st_cfg.st_ino)) {
        std::printf("Error: %s (%s) is the same file as kivo img prot cfg file (%s)\n", what, out_file, cfg_file);
        return true;
    }
    return false;
}

std::int32_t iStreamPaddedImg(const char *in_file, std::uint32_t img_sz, std::uint32_t align_sz,
                              const ImgIdentity *id, ImgTmpOut *out, std::uint8_t *digest, bool *b_hashed,
                              std::uint32_t *padded_sz)
{
    if (b_hashed != nullptr) {
        *b_hashed = false;
    }
    std::FILE *fp = std::fopen(in_file, "rb");
    if (fp == nullptr) {
        std::printf("Error: fail to open kivo image binary file (%s)\n", in_file);
        return -7;
    }
    // Unbuffered: each piece is one read(2) straight into its slot.
    (void)setvbuf(fp, nullptr, _IONBF, 0);
    const std::uint32_t ui4_padded = ui4PaddedImgSz(img_sz, align_sz);
    StreamJob job = {fp, out, nullptr, 0U, 0U, img_sz, ui4_padded, 0U,
                     PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0U, 0U, false, false};
    job.slot_sz = (ui4_padded < STREAM_PIECE) ? ui4_padded : STREAM_PIECE;
    job.slots = (ui4_padded <= STREAM_PIECE) ? 1U : STREAM_SLOTS;
    job.pieces = (job.slot_sz == 0U) ? 0U : (ui4_padded - 1U) / job.slot_sz + 1U;
    job.ring = static_cast<std::uint8_t *>(std::malloc(job.slot_sz != 0U ? job.slots * job.slot_sz : 1U));
    if (job.ring == nullptr) {
        std::puts("Error: fail to allocate memory for kivo image binary file");
        vCloseImg(fp, in_file);
        return -8;
    }
    const bool b_read = bStreamImgBytes(&job, digest, b_hashed);
    std::free(job.ring);
    if (!b_read || iCheckImgUnchanged(fileno(fp), in_file, id) != 0) {
        std::printf("Error: fail to read data (%d) from kivo image binary file (%s)\n", static_cast<int>(img_sz),
                    in_file);
        vCloseImg(fp, in_file);
        if (b_hashed != nullptr) {
            *b_hashed = false;
        }
        return -9;
    }
    if (std::fclose(fp) != 0) {
        std::printf("Error: fail to close kivo image binary file (%s)\n", in_file);
        if (b_hashed != nullptr) {
            *b_hashed = false;
        }
        return -10;
    }
    *padded_sz = ui4_padded;
    return 0;
}
