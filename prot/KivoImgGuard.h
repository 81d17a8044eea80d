#ifndef KIVO_IMG_GUARD_H
#define KIVO_IMG_GUARD_H

// Guards of a run that holds secrets or writes outputs, shared by the signing
// tool and kivoimg: the process kept out of core dumps, and the lock on an
// output's directory that keeps two runs writing the same pair from
// interleaving.

#include <cstddef>
#include <cstdint>

// Make the process non-dumpable and its core-file limit 0, before any secret
// is read: a crash or a debugger's dump then holds no key. 0, or -1 after a
// message when either setting is refused (the caller decides).
std::int32_t iNoCoreDumpsV10();

// An exclusive advisory lock (flock) on the directory an output is written
// to, opened read-only. fd is -1 while no lock is held (also where the file
// system cannot lock: the run then goes on unlocked).
struct OutDirLock {
    int fd;
};

constexpr OutDirLock OUT_DIR_UNLOCKED = {-1};

// How long a run waits for another run's lock before it gives up, in
// milliseconds of requested sleep (the wait polls, so it never hangs).
constexpr std::uint32_t OUT_LOCK_WAIT_MS = 60000U;

// The directory out_file is written in: that of its target when out_file is
// a symbolic link (followed link by link, so also a target not made yet), so
// that every name of one file locks the same directory.
// Fills dir (dir_sz bytes); false when the name does not fit.
bool bOutDirOf(const char *out_file, char *dir, std::size_t dir_sz);

// Open out_file's directory for locking (no lock yet); lock->fd stays -1
// when the directory cannot be opened, and the run goes on unlocked.
void vOpenOutDirV10(const char *out_file, OutDirLock *lock);

// Take the lock on a directory opened by vOpenOutDirV10, waiting up to
// OUT_LOCK_WAIT_MS for a run that holds it; prints nothing. 0 (also when the
// file system cannot lock: lock->fd is then closed and -1), or -1 when the
// wait ran out (lock->fd closed).
std::int32_t iWaitOutDirLockV10(OutDirLock *lock);

// The same, with a message naming the lock and out_file when the wait runs
// out.
std::int32_t iLockOpenedDirV10(OutDirLock *lock, const char *out_file);

// Both steps for one output.
std::int32_t iLockOutDirV10(const char *out_file, OutDirLock *lock);

// Release the lock (if held) and close its directory.
void vUnlockOutDirV10(OutDirLock *lock);

#endif
