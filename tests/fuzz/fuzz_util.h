// Fuzz target chores: silenced standard output and a scratch file per process.
#ifndef KIVO_FUZZ_UTIL_H
#define KIVO_FUZZ_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Shared by the fuzz targets: the code under test reports on standard output,
// which would drown libFuzzer's own report, so it goes to /dev/null; inputs
// that must be files are written to one scratch file per process.
namespace kf {

inline void quiet_stdout()
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
}

inline const std::string &scratch_path(const char *tag)
{
    static const std::string path = [tag] {
        const char *base = std::getenv("TMPDIR");
        return std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kivo-fuzz-" + tag + "-" +
               std::to_string(getpid());
    }();
    return path;
}

// Write the input to the scratch file; false if that fails.
inline bool write_scratch(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, fp) == size;
    return (std::fclose(fp) == 0) && ok;
}

}  // namespace kf

#endif
