// Test-only fault injector, loaded into the tool with LD_PRELOAD by the
// failure-path tests; never linked into the tool. Driven by environment
// variables, all optional:
//
//   KIVO_FAIL_MALLOC_NTH=N    the Nth allocation (malloc, calloc, realloc;
//                             counted from process start) returns null
//   KIVO_FAIL_MALLOC_SIZE=S   count only allocations of exactly S bytes
//   KIVO_FAIL_FWRITE_NTH=N    the Nth fwrite writes nothing (ENOSPC)
//   KIVO_FAIL_FREAD_NTH=N     the Nth fread reads nothing (EIO)
//   KIVO_FAIL_FOPEN_PATH=P    opening the name P fails (ENOENT) ...
//   KIVO_FAIL_FOPEN_NTH=N     ... only the Nth such open (default 1)
//   KIVO_FAIL_FCLOSE_PATH=P   closing a stream opened by the name P fails
//   KIVO_FAIL_FCLOSE_NTH=N    ... only the Nth such close (default 1)
//   KIVO_HOOK_FOPEN_PATH=P    before the Nth open (KIVO_HOOK_FOPEN_NTH,
//                             default 1) of the name P, replace the file:
//   KIVO_HOOK_RENAME_FROM=Q     rename Q over P, or
//   KIVO_HOOK_APPEND_BYTES=M    append M bytes to P
//   KIVO_FAIL_GETENTROPY=E    getentropy fails with errno E (EIO or ENOSYS)
//   KIVO_FAIL_PTHREAD=1       pthread_create fails (EAGAIN)
//   KIVO_SCAN_FREE=TEXT       report a released heap block that holds TEXT
//   KIVO_FAULT_LOG=FILE       where reports go: one line per fired fault or
//                             finding; at exit "allocs= N" (allocations
//                             made) and "live= N" (blocks not released)
//
// Only system calls and the C library's own allocator entry points are used
// inside the hooks, so that the hooks never call themselves.
//
// Built with KIVO_FAULT_STDIO_ONLY the allocator is left alone (no allocation
// faults, no scan, no count of blocks), so that the injector can be loaded
// beside the sanitizers' allocator.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
void *__libc_memalign(std::size_t align, std::size_t size);
}

namespace {

using fopen_fn = FILE *(*)(const char *, const char *);
using fclose_fn = int (*)(FILE *);
using fwrite_fn = std::size_t (*)(const void *, std::size_t, std::size_t, FILE *);
using fread_fn = std::size_t (*)(void *, std::size_t, std::size_t, FILE *);

struct Fault {
    bool init_done;
    bool in_init;
    unsigned long fail_malloc_nth;
    unsigned long fail_malloc_size;  // 0: any size
    bool malloc_size_set;
    unsigned long mallocs;           // allocations counted so far
    unsigned long allocs_total;      // every allocation
    long live;                       // blocks allocated and not yet released
    const char *fopen_path;
    unsigned long fail_fopen_nth, fopens;
    unsigned long fail_fwrite_nth, fwrites;
    unsigned long fail_fread_nth, freads;
    const char *fclose_path;
    unsigned long fail_fclose_nth, fcloses;
    FILE *watched[16];               // open streams of fclose_path
    const char *hook_path;
    unsigned long hook_nth, hook_opens;
    const char *hook_rename_from;
    unsigned long hook_append;
    const char *scan_text;
    std::size_t scan_len;
    bool scan_reported;
    const char *log_path;
    int getentropy_errno;            // 0: getentropy works
    bool fail_pthread;
    fopen_fn real_fopen, real_fopen64;
    fclose_fn real_fclose;
    fwrite_fn real_fwrite;
    fread_fn real_fread;
} g;

unsigned long env_num(const char *name, unsigned long dflt)
{
    const char *v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? std::strtoul(v, nullptr, 10) : dflt;
}

void log_line(const char *text, unsigned long num)
{
    if (g.log_path == nullptr) {
        return;
    }
    char buf[160];
    const int n = std::snprintf(buf, sizeof buf, "%s %lu\n", text, num);
    const int fd = open(g.log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0 && n > 0) {
        (void)!write(fd, buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) {
        close(fd);
    }
}

void init()
{
    if (g.init_done || g.in_init) {
        return;
    }
    g.in_init = true;
    g.fail_malloc_nth = env_num("KIVO_FAIL_MALLOC_NTH", 0);
    g.malloc_size_set = std::getenv("KIVO_FAIL_MALLOC_SIZE") != nullptr;
    g.fail_malloc_size = env_num("KIVO_FAIL_MALLOC_SIZE", 0);
    g.fail_fwrite_nth = env_num("KIVO_FAIL_FWRITE_NTH", 0);
    g.fail_fread_nth = env_num("KIVO_FAIL_FREAD_NTH", 0);
    g.fopen_path = std::getenv("KIVO_FAIL_FOPEN_PATH");
    g.fail_fopen_nth = env_num("KIVO_FAIL_FOPEN_NTH", 1);
    g.fclose_path = std::getenv("KIVO_FAIL_FCLOSE_PATH");
    g.fail_fclose_nth = env_num("KIVO_FAIL_FCLOSE_NTH", 1);
    g.hook_path = std::getenv("KIVO_HOOK_FOPEN_PATH");
    g.hook_nth = env_num("KIVO_HOOK_FOPEN_NTH", 1);
    g.hook_rename_from = std::getenv("KIVO_HOOK_RENAME_FROM");
    g.hook_append = env_num("KIVO_HOOK_APPEND_BYTES", 0);
    g.scan_text = std::getenv("KIVO_SCAN_FREE");
    g.scan_len = (g.scan_text != nullptr) ? std::strlen(g.scan_text) : 0U;
    g.log_path = std::getenv("KIVO_FAULT_LOG");
    const char *ge = std::getenv("KIVO_FAIL_GETENTROPY");
    g.getentropy_errno = (ge == nullptr) ? 0 : (std::strcmp(ge, "ENOSYS") == 0 ? ENOSYS : EIO);
    g.fail_pthread = std::getenv("KIVO_FAIL_PTHREAD") != nullptr;
    g.real_fopen = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen"));
    g.real_fopen64 = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen64"));
    g.real_fclose = reinterpret_cast<fclose_fn>(dlsym(RTLD_NEXT, "fclose"));
    g.real_fwrite = reinterpret_cast<fwrite_fn>(dlsym(RTLD_NEXT, "fwrite"));
    g.real_fread = reinterpret_cast<fread_fn>(dlsym(RTLD_NEXT, "fread"));
    g.in_init = false;
    g.init_done = true;
}

__attribute__((constructor)) void fault_start() { init(); }

#ifndef KIVO_FAULT_STDIO_ONLY
__attribute__((destructor)) void fault_end()
{
    log_line("allocs=", g.allocs_total);
    log_line("live=", static_cast<unsigned long>(g.live < 0 ? 0 : g.live));
}

void *counted(void *p)
{
    if (p != nullptr) {
        g.live++;
    }
    return p;
}

// Should this allocation fail?
bool alloc_fails(std::size_t size)
{
    init();
    if (g.in_init) {
        return false;
    }
    g.allocs_total++;
    if (g.malloc_size_set && size != g.fail_malloc_size) {
        return false;
    }
    g.mallocs++;
    if (g.fail_malloc_nth != 0 && g.mallocs == g.fail_malloc_nth) {
        log_line("fired malloc", g.mallocs);
        return true;
    }
    return false;
}

void scan_block(void *p)
{
    if (p == nullptr || g.scan_len == 0U || g.scan_reported) {
        return;
    }
    const std::size_t sz = malloc_usable_size(p);
    if (sz >= g.scan_len && memmem(p, sz, g.scan_text, g.scan_len) != nullptr) {
        g.scan_reported = true;
        log_line("secret in freed block of bytes", sz);
    }
}

#endif

// Replace the file before the watched open, as another process could.
void before_open(const char *path)
{
    if (g.hook_path == nullptr || path == nullptr || std::strcmp(path, g.hook_path) != 0) {
        return;
    }
    if (++g.hook_opens != g.hook_nth) {
        return;
    }
    if (g.hook_rename_from != nullptr) {
        (void)rename(g.hook_rename_from, path);
        log_line("replaced at open", g.hook_opens);
    }
    if (g.hook_append != 0) {
        const int fd = open(path, O_WRONLY | O_APPEND);
        char blk[512];
        std::memset(blk, 0xEE, sizeof blk);
        for (unsigned long left = g.hook_append; fd >= 0 && left > 0;) {
            const std::size_t n = left < sizeof blk ? left : sizeof blk;
            if (write(fd, blk, n) != static_cast<ssize_t>(n)) {
                break;
            }
            left -= n;
        }
        if (fd >= 0) {
            close(fd);
        }
        log_line("grown at open", g.hook_opens);
    }
}

void after_open(const char *path, FILE *fp)
{
    if (fp == nullptr || g.fclose_path == nullptr || std::strcmp(path, g.fclose_path) != 0) {
        return;
    }
    for (FILE *&slot : g.watched) {
        if (slot == nullptr) {
            slot = fp;
            return;
        }
    }
}

bool close_fails(FILE *fp)
{
    for (FILE *&slot : g.watched) {
        if (slot == fp && fp != nullptr) {
            slot = nullptr;
            if (++g.fcloses == g.fail_fclose_nth) {
                log_line("fired fclose", g.fcloses);
                return true;
            }
            return false;
        }
    }
    return false;
}

bool open_fails(const char *path)
{
    if (g.fopen_path == nullptr || path == nullptr || std::strcmp(path, g.fopen_path) != 0) {
        return false;
    }
    if (++g.fopens == g.fail_fopen_nth) {
        log_line("fired fopen", g.fopens);
        return true;
    }
    return false;
}

FILE *open_with(fopen_fn real, const char *path, const char *mode)
{
    init();
    if (open_fails(path)) {
        errno = ENOENT;
        return nullptr;
    }
    before_open(path);
    FILE *fp = real(path, mode);
    after_open(path, fp);
    return fp;
}

}  // namespace

extern "C" {

#ifndef KIVO_FAULT_STDIO_ONLY
void *malloc(std::size_t size)
{
    if (alloc_fails(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return counted(__libc_malloc(size));
}

void *calloc(std::size_t n, std::size_t size)
{
    if (alloc_fails(n * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return counted(__libc_calloc(n, size));
}

void *realloc(void *p, std::size_t size)
{
    if (alloc_fails(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    scan_block(p);
    void *q = __libc_realloc(p, size);
    if (p == nullptr) {
        return counted(q);
    }
    if (size == 0 && q == nullptr) {
        g.live--;
    }
    return q;
}

void free(void *p)
{
    if (p != nullptr) {
        g.live--;
    }
    scan_block(p);
    __libc_free(p);
}

// Aligned blocks are counted too, so that their release balances.
void *memalign(std::size_t align, std::size_t size)
{
    return counted(__libc_memalign(align, size));
}

void *aligned_alloc(std::size_t align, std::size_t size)
{
    return counted(__libc_memalign(align, size));
}

int posix_memalign(void **out, std::size_t align, std::size_t size)
{
    void *p = counted(__libc_memalign(align, size));
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

#endif

FILE *fopen(const char *path, const char *mode)
{
    return open_with(g.real_fopen != nullptr ? g.real_fopen
                                             : reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen")),
                     path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    return open_with(g.real_fopen64 != nullptr ? g.real_fopen64
                                               : reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen64")),
                     path, mode);
}

int fclose(FILE *fp)
{
    init();
    const bool fail = close_fails(fp);
    const int rc = g.real_fclose(fp);
    if (fail) {
        errno = EIO;
        return EOF;
    }
    return rc;
}

std::size_t fwrite(const void *buf, std::size_t size, std::size_t n, FILE *fp)
{
    init();
    if (g.fail_fwrite_nth != 0 && ++g.fwrites == g.fail_fwrite_nth) {
        log_line("fired fwrite", g.fwrites);
        errno = ENOSPC;
        return 0;
    }
    return g.real_fwrite(buf, size, n, fp);
}

std::size_t fread(void *buf, std::size_t size, std::size_t n, FILE *fp)
{
    init();
    if (g.fail_fread_nth != 0 && ++g.freads == g.fail_fread_nth) {
        log_line("fired fread", g.freads);
        errno = EIO;
        return 0;
    }
    return g.real_fread(buf, size, n, fp);
}

int getentropy(void *buf, std::size_t len)
{
    init();
    if (g.getentropy_errno != 0) {
        log_line("fired getentropy", 1);
        errno = g.getentropy_errno;
        return -1;
    }
    using getentropy_fn = int (*)(void *, std::size_t);
    return reinterpret_cast<getentropy_fn>(dlsym(RTLD_NEXT, "getentropy"))(buf, len);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    init();
    if (g.fail_pthread) {
        log_line("fired pthread_create", 1);
        return EAGAIN;
    }
    using pthread_create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    return reinterpret_cast<pthread_create_fn>(dlsym(RTLD_NEXT, "pthread_create"))(thread, attr, start, arg);
}

}  // extern "C"
