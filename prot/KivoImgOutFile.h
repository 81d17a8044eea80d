// The signing tool's outputs written through a temporary and put in place by a rename.
#ifndef KIVO_IMG_OUT_FILE_H
#define KIVO_IMG_OUT_FILE_H

#include <climits>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// An output being written: an unnamed temporary (O_TMPFILE) in the
// directory of the file it will replace, else a named one removed on every
// exit the tool can catch. Put in place, it replaces the old file by one
// rename, so that the name holds either the old or the complete new content
// whenever the run ends. The tool does not sync: this holds against the
// process ending, not against power loss.
//
// An output that exists and is not a regular file (a device, a FIFO,
// standard output) cannot be renamed over; its temporary is made in TMPDIR
// and copied into it by name when it is put in place.
struct ImgTmpOut {
    int fd;                       // -1: nothing open
    std::FILE *fp;                // unbuffered stream on fd: each write is one write(2)
    bool b_through;               // copied into final_path, not renamed over it
    bool b_write_failed;          // a write to fp failed (reported by the caller)
    std::uint64_t written;        // bytes written before any failure
    bool b_keep_mode;             // final_path exists: the new file takes its mode
    mode_t mode;
    char final_path[PATH_MAX];    // the output's name with its links followed
    char tmp_name[PATH_MAX];      // the temporary's name, empty while it has none
};

// Make the temporary for out_file; prints nothing. 0, or -1 when none can be
// made or used (a missing directory, one the user may not write, an existing
// file the user may not write, a name too long, a link the kernel would
// refuse to follow): the caller then writes out_file in place as it always
// did.
std::int32_t iOpenImgTmpOutV10(const char *out_file, ImgTmpOut *t);

// Write len bytes; false (and b_write_failed set) when they did not all go.
bool bWriteImgTmpOutV10(ImgTmpOut *t, const void *buf, std::size_t len);

// Outcomes of putting a temporary in place, as the writers report them.
constexpr std::int32_t IMG_PLACE_OK = 0;
constexpr std::int32_t IMG_PLACE_OPEN_FAILED = -2;   // a through output could not be opened
constexpr std::int32_t IMG_PLACE_CLOSE_FAILED = -3;  // the close failed
constexpr std::int32_t IMG_PLACE_WRITE_FAILED = -4;  // a through output's copy fell short
constexpr std::int32_t IMG_PLACE_RENAME_FAILED = -5; // no link or rename into place (reported here)

// Put the temporary in place under out_file's name and release it; one of
// the outcomes above (a failed link or rename is reported here, the others
// by the caller). The temporary is gone afterwards whatever the outcome.
std::int32_t iPlaceImgTmpOutV10(ImgTmpOut *t, const char *out_file);

// Release a temporary that will not be put in place.
void vDropImgTmpOutV10(ImgTmpOut *t);

#endif
