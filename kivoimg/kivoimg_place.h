// Putting a run's outputs in place: targets followed and sorted, unnamed
// temporaries, the directories' lock, a way back, and no leftovers.
#ifndef KIVOIMG_PLACE_H
#define KIVOIMG_PLACE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "kivoimg/kivoimg_io.h"

// Write every output, replacing what stands under its name:
// - a name that exists and is not a regular file (a device, a FIFO,
//   /dev/stdout) is written through in place, never replaced, before any
//   regular output is put in place, so that its failure changes none of them;
// - a symbolic link is followed to its target (refused where the kernel's
//   protected_symlinks rule would refuse it: in a sticky, world-writable
//   directory, a link owned neither by the caller nor by the directory's
//   owner);
// - a regular or new target is written to an unnamed temporary in its
//   directory (a named one, removed on SIGINT, SIGTERM and SIGHUP, where the
//   file system has none), then, under the exclusive lock of every target
//   directory (taken in device and inode order) and with those signals held
//   back, put in place by rename; the previous file is kept under a second
//   name until all are in place, and put back when a later rename fails.
// Files get mode (the umask is not applied). KIVOIMG_OK, or KIVOIMG_ERROR
// after one message that says what stands on disk.
int iPlaceOutputs(const KivoOutFile *files, std::size_t count, mode_t mode);

// Write all of part1, the zeros and part2 to fd; false on a failure (errno
// kept). Memory stays constant whatever the number of zeros.
bool bWritePlaceFile(int fd, const KivoOutFile *f);

// Remove the named temporaries (and restore nothing else) when SIGINT,
// SIGTERM or SIGHUP ends the run; installed once, by iPlaceOutputs.
void vInstallPlaceSignalCleanup();

#endif
