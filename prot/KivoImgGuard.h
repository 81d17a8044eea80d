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

// The lock of the directory an output is written to, that keeps two runs
// writing the same pair from interleaving. Only a user who can write the
// directory can hold it: each run makes its own file there (mode 0600,
// unnamed where the file system allows, else under a passing name), puts an
// exclusive open-file-description write lock on it (which needs a descriptor
// open for writing) and only then links it as OUT_LOCK_NAME. A run that finds
// the name waits until it can write-lock that file: a holder ended by SIGKILL
// leaves the name but not the lock, and the waiter takes the file over. The
// holder removes the name before it lets go of the lock, also when a signal
// it can catch ends the run. Runs of releases that locked the directory with
// flock do not see this lock, nor it theirs.
// While a lock is held, SIGINT, SIGTERM, SIGHUP and SIGPIPE first remove
// its name, then go on to the action they had. Locks are taken and let go
// by one thread at a time.
// fd is the directory (-1 while no lock is sought); lock_fd the locked file
// (-1 while not held, also where the file system cannot lock: the run then
// goes on unlocked).
struct OutDirLock {
    int fd;
    int lock_fd;
};

constexpr OutDirLock OUT_DIR_UNLOCKED = {-1, -1};

// The lock's name in an output's directory, while a run writes there.
constexpr char OUT_LOCK_NAME[] = ".kivoimg-lock";

// How long a run waits for another run's lock before it gives up, in
// milliseconds of requested sleep (the wait polls, so it never hangs).
constexpr std::uint32_t OUT_LOCK_WAIT_MS = 60000U;

// The directory part of a path ("." for a bare name, "/" for one in the
// root) into dir (dir_sz bytes); false when it does not fit.
bool bDirPart(const char *path, char *dir, std::size_t dir_sz);

// One link followed by name: path (path_sz bytes, a symbolic link) becomes
// the link's target, taken from the link's directory when it is relative;
// false when it does not fit.
bool bTakeLinkTarget(char *path, std::size_t path_sz, const char *target);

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

// Release the lock (if held: its name removed first) and close its
// directory.
void vUnlockOutDirV10(OutDirLock *lock);

// The one named temporary the run writes at a time (null: none any more),
// removed, as held lock names are, when a catchable ending signal (HUP,
// INT, QUIT, TERM, PIPE) ends the run; the signal then goes on to the
// action it had before. The path is kept whole (up to PATH_MAX bytes).
void vNoteNamedTmpV10(const char *path);

#endif
