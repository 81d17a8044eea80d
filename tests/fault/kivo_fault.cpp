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
//   KIVO_SCAN_FREE_HEX=H,H..  the same for each of up to 16 byte strings given
//                             in hexadecimal (binary key parts)
//   KIVO_FAIL_OPEN_PATH=P     open(2) or openat(2) of P fails (ENOENT) ...
//   KIVO_FAIL_OPEN_NTH=N      ... only the Nth such open (default 1)
//   KIVO_FAIL_WRITE_NTH=N     the Nth write(2) writes nothing (ENOSPC)
//   KIVO_FAIL_RENAME_NTH=N    the Nth rename(2) or renameat2(2) fails (EIO)
//   KIVO_FAIL_TMPFILE=1       an unnamed temporary (O_TMPFILE) cannot be
//                             made, as on a file system without them
//   KIVO_FAIL_LOCK=1          an open-file-description lock (fcntl(2)
//                             F_OFD_SETLK) fails as on a file system that
//                             cannot lock (ENOLCK)
//   KIVO_FAIL_TEMPORARY=1     no temporary can be made at all: O_TMPFILE
//                             is missing and mkostemp(3) fails (EACCES), as
//                             in a directory the user may not write
//   KIVO_FAIL_EXCHANGE=1      renameat2(2) with RENAME_EXCHANGE fails
//                             (EINVAL), as on a file system without it
//   KIVO_KILL_STEP_NTH=N      SIGKILL the process before its Nth output step:
//                             an fwrite to a stream other than standard
//                             output or error, a write(2) to a descriptor
//                             above 2, a linkat(2), a rename(2), a
//                             renameat2(2) or an unlink(2); "kill
//                             step N" is logged first
//   KIVO_SKIP_SLEEP=1         nanosleep(2) returns at once, so that a wait
//                             counted in requested sleep runs out quickly
//   KIVO_HOLD_FILE=F          hold the process at one point until the file
//                             F.go exists, after creating F.held; the point:
//   KIVO_HOLD_OPEN_PATH=P       before the Nth open (any of fopen, open(2),
//   KIVO_HOLD_OPEN_NTH=N        openat(2); default 1) of P, or
//   KIVO_HOLD_WRITE_NTH=N       before the Nth write(2), or
//   KIVO_HOLD_RENAME_NTH=N      before the Nth rename(2) or renameat2(2)
//   KIVO_REPORT_DUMPABLE_PATH=P at each open of P, report "dumpable= D" (the
//                             process's dumpable setting) and "core limit= L"
//                             (its RLIMIT_CORE, 1 when not 0)
//   KIVO_FAULT_LOG=FILE       where reports go: one line per fired fault or
//                             finding; "lock busy 1" the first time a lock
//                             finds the lock held; at exit "allocs= N"
//                             (allocations made) and "live= N" (blocks not
//                             released)
// A path P of the open hooks that ends in '*' matches every path that begins
// with the rest of it (a temporary file's changing name).
//
// Only system calls and the C library's own allocator entry points are used
// inside the hooks, so that the hooks never call themselves.
//
// Built with KIVO_FAULT_STDIO_ONLY the allocator is left alone (no allocation
// faults, no scan, no count of blocks), so that the injector can be loaded
// beside the sanitizers' allocator.

// The hooks define open() itself, which the fortified headers would declare
// as an inline wrapper.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <pthread.h>
#include <unistd.h>

#include "common/hex_digit.h"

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
using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using write_fn = ssize_t (*)(int, const void *, std::size_t);
using fcntl_fn = int (*)(int, int, ...);
using nanosleep_fn = int (*)(const struct timespec *, struct timespec *);
using rename_fn = int (*)(const char *, const char *);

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
    unsigned char scan_bin[16][64];
    std::size_t scan_bin_len[16];
    std::size_t scan_bin_count;
    const char *log_path;
    const char *open_path;
    unsigned long fail_open_nth, opens;
    unsigned long fail_write_nth, writes;
    bool fail_lock, lock_busy_reported;
    unsigned long fail_rename_nth, renames;
    bool fail_tmpfile;
    bool fail_temporary;
    bool fail_exchange;
    unsigned long kill_step_nth, steps;
    bool skip_sleep;
    const char *hold_file;
    const char *hold_open_path;
    unsigned long hold_open_nth, hold_opens;
    unsigned long hold_write_nth;
    unsigned long hold_rename_nth;
    const char *dumpable_path;
    int getentropy_errno;            // 0: getentropy works
    bool fail_pthread;
    fopen_fn real_fopen, real_fopen64;
    fclose_fn real_fclose;
    fwrite_fn real_fwrite;
    fread_fn real_fread;
    open_fn real_open, real_open64;
    openat_fn real_openat, real_openat64;
    write_fn real_write;
    fcntl_fn real_fcntl;
    nanosleep_fn real_nanosleep;
    rename_fn real_rename;
} g;

// The injector's own file access, straight to the kernel, past its hooks.
int raw_open(const char *path, int flags, mode_t mode)
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

void raw_write(int fd, const char *buf, std::size_t len)
{
    (void)syscall(SYS_write, fd, buf, len);
}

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
    const int fd = raw_open(g.log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0 && n > 0) {
        raw_write(fd, buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) {
        close(fd);
    }
}

// "H,H,...": each H two hexadecimal digits per byte, at most 64 bytes.
void parse_scan_hex(const char *v)
{
    for (const char *p = v; p != nullptr && *p != '\0' && g.scan_bin_count < 16U;) {
        std::size_t n = 0;
        while (iHexDigitVal(p[0]) >= 0 && iHexDigitVal(p[1]) >= 0 && n < sizeof g.scan_bin[0]) {
            g.scan_bin[g.scan_bin_count][n++] = static_cast<unsigned char>(iHexDigitVal(p[0]) * 16 + iHexDigitVal(p[1]));
            p += 2;
        }
        if (n > 0) {
            g.scan_bin_len[g.scan_bin_count++] = n;
        }
        while (*p != '\0' && *p != ',') {
            p++;
        }
        if (*p == ',') {
            p++;
        }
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
    parse_scan_hex(std::getenv("KIVO_SCAN_FREE_HEX"));
    g.log_path = std::getenv("KIVO_FAULT_LOG");
    g.open_path = std::getenv("KIVO_FAIL_OPEN_PATH");
    g.fail_open_nth = env_num("KIVO_FAIL_OPEN_NTH", 1);
    g.fail_write_nth = env_num("KIVO_FAIL_WRITE_NTH", 0);
    g.fail_lock = env_num("KIVO_FAIL_LOCK", 0) != 0;
    g.fail_rename_nth = env_num("KIVO_FAIL_RENAME_NTH", 0);
    g.fail_tmpfile = env_num("KIVO_FAIL_TMPFILE", 0) != 0;
    g.fail_temporary = env_num("KIVO_FAIL_TEMPORARY", 0) != 0;
    g.fail_exchange = env_num("KIVO_FAIL_EXCHANGE", 0) != 0;
    g.kill_step_nth = env_num("KIVO_KILL_STEP_NTH", 0);
    g.skip_sleep = env_num("KIVO_SKIP_SLEEP", 0) != 0;
    g.hold_file = std::getenv("KIVO_HOLD_FILE");
    g.hold_open_path = std::getenv("KIVO_HOLD_OPEN_PATH");
    g.hold_open_nth = env_num("KIVO_HOLD_OPEN_NTH", 1);
    g.hold_write_nth = env_num("KIVO_HOLD_WRITE_NTH", 0);
    g.hold_rename_nth = env_num("KIVO_HOLD_RENAME_NTH", 0);
    g.dumpable_path = std::getenv("KIVO_REPORT_DUMPABLE_PATH");
    g.real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    g.real_open64 = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open64"));
    g.real_openat = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, "openat"));
    g.real_openat64 = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, "openat64"));
    g.real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    g.real_fcntl = reinterpret_cast<fcntl_fn>(dlsym(RTLD_NEXT, "fcntl"));
    g.real_nanosleep = reinterpret_cast<nanosleep_fn>(dlsym(RTLD_NEXT, "nanosleep"));
    g.real_rename = reinterpret_cast<rename_fn>(dlsym(RTLD_NEXT, "rename"));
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
    if (p == nullptr || g.scan_reported || (g.scan_len == 0U && g.scan_bin_count == 0U)) {
        return;
    }
    const std::size_t sz = malloc_usable_size(p);
    bool found = sz >= g.scan_len && g.scan_len != 0U && memmem(p, sz, g.scan_text, g.scan_len) != nullptr;
    for (std::size_t i = 0; i < g.scan_bin_count && !found; i++) {
        found = sz >= g.scan_bin_len[i] && memmem(p, sz, g.scan_bin[i], g.scan_bin_len[i]) != nullptr;
    }
    if (found) {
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
        const int fd = raw_open(path, O_WRONLY | O_APPEND, 0);
        char blk[512];
        std::memset(blk, 0xEE, sizeof blk);
        for (unsigned long left = g.hook_append; fd >= 0 && left > 0;) {
            const std::size_t n = left < sizeof blk ? left : sizeof blk;
            raw_write(fd, blk, n);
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

bool path_matches(const char *pattern, const char *path)
{
    if (pattern == nullptr || path == nullptr) {
        return false;
    }
    const std::size_t len = std::strlen(pattern);
    if (len > 0U && pattern[len - 1U] == '*') {
        return std::strncmp(pattern, path, len - 1U) == 0;
    }
    return std::strcmp(pattern, path) == 0;
}

// Keep the process here until the test lets it go: F.held tells the test it
// has arrived, F.go releases it. Signals are taken meanwhile.
void hold_here(const char *what, unsigned long nth)
{
    char held[4096];
    char go[4096];
    std::snprintf(held, sizeof held, "%s.held", g.hold_file);
    std::snprintf(go, sizeof go, "%s.go", g.hold_file);
    log_line(what, nth);
    const int fd = raw_open(held, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        close(fd);
    }
    while (access(go, F_OK) != 0) {
        (void)poll(nullptr, 0, 2);
    }
}

// The hooks every kind of open shares: the dumpable report and the hold.
void at_open(const char *path)
{
    if (path_matches(g.dumpable_path, path)) {
        struct rlimit core = {};
        const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        (void)getrlimit(RLIMIT_CORE, &core);
        log_line("dumpable=", static_cast<unsigned long>(dumpable));
        log_line("core limit=", core.rlim_cur == 0 ? 0UL : 1UL);
    }
    if (g.hold_file != nullptr && path_matches(g.hold_open_path, path) && ++g.hold_opens == g.hold_open_nth) {
        hold_here("held at open", g.hold_opens);
    }
}

// One more output step: the process dies here when it is the one asked for.
void output_step()
{
    if (g.kill_step_nth != 0 && ++g.steps == g.kill_step_nth) {
        log_line("kill step", g.steps);
        (void)syscall(SYS_kill, static_cast<long>(getpid()), SIGKILL);
    }
}

// One more rename (of either call): held or failed (EIO) as asked.
bool rename_fails()
{
    output_step();
    ++g.renames;
    if (g.hold_file != nullptr && g.hold_rename_nth != 0 && g.renames == g.hold_rename_nth) {
        hold_here("held at rename", g.renames);
    }
    if (g.fail_rename_nth != 0 && g.renames == g.fail_rename_nth) {
        log_line("fired rename", g.renames);
        errno = EIO;
        return true;
    }
    return false;
}

// Should this open(2) fail?
bool sys_open_fails(const char *path)
{
    if (!path_matches(g.open_path, path)) {
        return false;
    }
    if (++g.opens == g.fail_open_nth) {
        log_line("fired open", g.opens);
        return true;
    }
    return false;
}

// open(2) and openat(2) with the hooks: mode matters only when a file may be
// created.
int sys_open_with(openat_fn real_at, open_fn real, int dirfd, const char *path, int flags, mode_t mode)
{
    init();
    if (sys_open_fails(path)) {
        errno = ENOENT;
        return -1;
    }
    if ((g.fail_tmpfile || g.fail_temporary) && (flags & O_TMPFILE) == O_TMPFILE) {
        log_line("fired tmpfile", 1);
        errno = EOPNOTSUPP;
        return -1;
    }
    at_open(path);
    if (real_at != nullptr) {
        return real_at(dirfd, path, flags, mode);
    }
    if (real != nullptr) {
        return real(path, flags, mode);
    }
    // Called while the injector itself starts.
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

mode_t open_mode(int flags, va_list ap)
{
    return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

FILE *open_with(fopen_fn real, const char *path, const char *mode)
{
    init();
    if (open_fails(path)) {
        errno = ENOENT;
        return nullptr;
    }
    at_open(path);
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
    if (fp != stdout && fp != stderr) {
        output_step();
    }
    if (g.fail_fwrite_nth != 0 && ++g.fwrites == g.fail_fwrite_nth) {
        log_line("fired fwrite", g.fwrites);
        errno = ENOSPC;
        return 0;
    }
    return g.real_fwrite(buf, size, n, fp);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    init();
    return sys_open_with(nullptr, g.real_open, AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    init();
    return sys_open_with(nullptr, g.real_open64, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    init();
    return sys_open_with(g.real_openat, nullptr, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = open_mode(flags, ap);
    va_end(ap);
    init();
    return sys_open_with(g.real_openat64, nullptr, dirfd, path, flags, mode);
}

ssize_t write(int fd, const void *buf, std::size_t n)
{
    init();
    if (fd > 2) {
        output_step();
    }
    const unsigned long nth = ++g.writes;
    if (g.hold_file != nullptr && g.hold_write_nth != 0 && nth == g.hold_write_nth) {
        hold_here("held at write", nth);
    }
    if (g.fail_write_nth != 0 && nth == g.fail_write_nth) {
        log_line("fired write", nth);
        errno = ENOSPC;
        return -1;
    }
    if (g.real_write == nullptr) {
        return syscall(SYS_write, fd, buf, n);
    }
    return g.real_write(fd, buf, n);
}

int rename(const char *from, const char *to)
{
    init();
    if (rename_fails()) {
        return -1;
    }
    if (g.real_rename == nullptr) {
        return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
    }
    return g.real_rename(from, to);
}

// renameat2(2) (the signing tool's exchange into place) counts as a rename.
int renameat2(int olddirfd, const char *from, int newdirfd, const char *to, unsigned int flags)
{
    init();
    if (g.fail_exchange && (flags & RENAME_EXCHANGE) != 0) {
        log_line("fired exchange", 1);
        errno = EINVAL;
        return -1;
    }
    if (rename_fails()) {
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat2, olddirfd, from, newdirfd, to, flags));
}

int unlink(const char *path)
{
    init();
    output_step();
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    init();
    output_step();
    return static_cast<int>(syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags));
}

int mkostemp(char *tmpl, int flags)
{
    init();
    if (g.fail_temporary) {
        log_line("fired temporary", 1);
        errno = EACCES;
        return -1;
    }
    using mkostemp_fn = int (*)(char *, int);
    return reinterpret_cast<mkostemp_fn>(dlsym(RTLD_NEXT, "mkostemp"))(tmpl, flags);
}

int fcntl(int fd, int cmd, ...)
{
    init();
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const bool b_lock = cmd == F_OFD_SETLK;
    if (b_lock && g.fail_lock) {
        log_line("fired lock", 1);
        errno = ENOLCK;
        return -1;
    }
    const int rc = (g.real_fcntl != nullptr) ? g.real_fcntl(fd, cmd, arg) : static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
    if (b_lock && rc != 0 && (errno == EAGAIN || errno == EACCES) && !g.lock_busy_reported) {
        const int err = errno;
        g.lock_busy_reported = true;
        log_line("lock busy", 1);
        errno = err;
    }
    return rc;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    init();
    if (g.skip_sleep) {
        return 0;
    }
    if (g.real_nanosleep == nullptr) {
        return static_cast<int>(syscall(SYS_nanosleep, req, rem));
    }
    return g.real_nanosleep(req, rem);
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
