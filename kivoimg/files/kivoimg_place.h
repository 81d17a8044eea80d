// The companion's one output writer: outputs written all or none, put in place
// with targets followed, unnamed temporaries, the directories' lock, a way
// back, and no leftovers.
#ifndef KIVOIMG_PLACE_H
#define KIVOIMG_PLACE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "kivoimg/ground/kivoimg_status.h"

// One output file: the bytes of part1, then zeros zero bytes (padding,
// written without being held), then the bytes of part2.
struct KivoOutFile {
    const char *path;
    const std::uint8_t *part1;
    std::size_t len1;
    std::uint64_t zeros;
    const std::uint8_t *part2;
    std::size_t len2;
    unsigned own_mode = 0U;   // not 0: this file's mode (less the umask) instead of the run's
};

// The kinds of output. Each has one row in the writer's policy table, which
// says how its files are made and what may stand under their names.
enum class KivoOutKind : std::uint8_t {
    SECRET,   // a private key, a configuration holding AUTH_PARAM_D: mode 0600, only a new regular file
    PUBLIC,   // a public key: 0666 less the umask, devices and FIFOs written through
    IMAGE,    // images, padded images and signatures: as PUBLIC
};

// How the outputs of one run are created (a file with an own_mode is
// public and takes that mode instead, as a public key among private key files does).
struct KivoOutMode {
    KivoOutKind kind;
    bool b_no_replace;   // never over an existing name: each file is created under its own name
};

// The outputs that a subcommand writes: images and signatures.
constexpr KivoOutMode KIVO_OUT_PUBLIC = {KivoOutKind::IMAGE, false};

// With --json standard output carries the document: from then on an output
// that is the file open as descriptor 1 (by any name; /dev/null excepted)
// is refused. Set once the options are parsed.
void vKivoOutputsBesideJson(bool b_json);

// The output rule, the same for every subcommand that writes: an output is
// never an input nor another output, whatever the spelling (./o, d/../o, a
// symbolic link, also a dangling one to a file not yet made, a hard link,
// /proc/self/fd/N), and never standard output under --json. Null names are
// skipped. KIVOIMG_OK, or KIVOIMG_ERROR after a message naming the files as
// given. The writer applies it to its outputs again.
KivoExit iKivoCheckOutputs(const char *const *outs, std::size_t n_out, const char *const *ins, std::size_t n_in);

// The same rule for standard output given as the output ("-"), which is no
// file name there: it is never one of the inputs, whatever file the shell
// opened as descriptor 1 (a redirection onto the image, or appending to it).
KivoExit iKivoCheckStdoutOutput(const char *const *ins, std::size_t n_in);

// What stands under each name allowed by the row of its kind (a secret's
// name holds no FIFO, device or socket), checked before a run asks for
// anything; the writer checks again. KIVOIMG_OK, or KIVOIMG_ERROR after a message.
KivoExit iKivoCheckOutputKinds(const char *const *outs, const KivoOutKind *kinds, std::size_t n);

// Write every file, so that a failure never leaves a half-written file under
// a final name that existed, nor some outputs without the others. Replacing:
// as iPlaceOutputs below puts them in place. Not replacing: created under
// the final name, which must not exist, and removed again on failure.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message; temporaries are removed.
KivoExit iWriteOutputs(const KivoOutFile *files, std::size_t count, const KivoOutMode *how);

// Write every output, replacing what stands under its name:
// - a name that exists and is not a regular file (a device, a FIFO,
//   /dev/stdout) is written through in place, never replaced, before any
//   regular output is put in place, so that its failure changes none of them;
// - a symbolic link is followed to its target (refused where the kernel's
//   protected_symlinks rule would refuse it: in a sticky, world-writable
//   directory, a link owned neither by the caller nor by the directory's
//   owner);
// - a regular or new target is written to an unnamed temporary in its
//   directory (a named one, removed on SIGINT, SIGTERM, SIGHUP and SIGPIPE,
//   where the file system has none), then, under the exclusive lock of every target
//   directory (taken in device and inode order) and with those signals held
//   back, put in place by rename; the previous file is kept under a second
//   name until all are in place, and put back when a later rename fails.
// Files get mode, or their own_mode less the umask (the umask is not
// applied to mode). KIVOIMG_OK, or KIVOIMG_ERROR
// after one message that says what stands on disk.
KivoExit iPlaceOutputs(const KivoOutFile *files, std::size_t count, KivoOutKind kind, mode_t mode);

// An output written piece by piece, then put in place with the run's other
// outputs, all or none, as iPlaceOutputs puts them (a batch's worker streams
// an image into it). Its temporary: an unnamed file in the target's
// directory, else a named one removed on the ending signals; for a device,
// a FIFO or standard output, one in TMPDIR copied there when the run's
// outputs are put in place. Workers may stage and seal side by side.
struct KivoStagedOut;

// Resolve path's target (followed links, the kind's policy row) and open
// its temporary for reading and writing, its descriptor in *fd. KIVOIMG_OK
// with *out (release it with vKivoDropStaged, or hand it to
// iKivoPlaceStaged), or KIVOIMG_ERROR after a message.
KivoExit iKivoStageOutput(const char *path, KivoOutKind kind, KivoStagedOut **out, int *fd);

// The written temporary's bytes sent on their way to the disk, without
// waiting for them: its sync later finds them written, or nearly.
void vKivoStartWriteback(const KivoStagedOut *s);

// The written temporary synced (each output is synced before it is put in
// place; its mode was given when it was staged). KIVOIMG_OK or
// KIVOIMG_ERROR after a message.
KivoExit iKivoSealStaged(KivoStagedOut *s);

// Many staged outputs written: their file systems synced once each, so
// that each output's own sync after it has little left to wait for (and
// still reports a failure to write that file).
void vKivoSyncFileSystems(KivoStagedOut *const *staged, std::size_t count);

// Put every staged, sealed output in place, all or none, as iPlaceOutputs.
// The temporaries are used up whatever the outcome; each staged output
// still needs vKivoDropStaged. KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iKivoPlaceStaged(KivoStagedOut *const *staged, std::size_t count);

void vKivoDropStaged(KivoStagedOut *s);

// A file in TMPDIR without a name, for reading and writing: bytes that go
// to standard output only once the run has checked them. KIVOIMG_OK with
// *fd, or KIVOIMG_ERROR after a message naming what it was for.
KivoExit iKivoScratchFile(const char *what, int *fd);

// The whole of the file open as from (read with pread from its start) to
// to. False on a failure (errno kept).
bool bKivoCopyFile(int from, int to);

// Write all of part1, the zeros and part2 to fd; false on a failure (errno
// kept). Memory stays constant whatever the number of zeros.
bool bWritePlaceFile(int fd, const KivoOutFile *f);

// Remove the named temporaries (and restore nothing else) when SIGINT,
// SIGTERM, SIGHUP or SIGPIPE ends the run; installed once, by iPlaceOutputs.
void vInstallPlaceSignalCleanup();

#endif
