#ifndef KIVO_TEST_UTIL_H
#define KIVO_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace kt {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under $TMPDIR (or /tmp), removed with all its files when
// the object goes away.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

void write_file(const std::string &path, const Bytes &data);
void write_text(const std::string &path, const std::string &text);
Bytes read_file(const std::string &path);
bool file_exists(const std::string &path);

std::string to_hex(const Bytes &data);          // lower case, no prefix
Bytes from_hex(const std::string &hex);         // ignores blanks, colons and newlines
std::string shell_quote(const std::string &s);

// Run a shell command; returns its exit status (0..255), or -1 if it did not
// exit normally. Standard output is stored in *out when out is not null.
int run_shell(const std::string &cmd, std::string *out = nullptr);

struct ToolRun {
    int status = -1;      // shell exit status, 0..255
    std::string out;      // everything printed on standard output
    std::string err;      // everything printed on standard error
};

// Run the built KivoImgSignEnTool with the given arguments in directory cwd.
ToolRun run_tool(const std::vector<std::string> &args, const std::string &cwd);

// An RSA-2048 key made by `openssl genrsa`, as 256-byte big-endian strings.
struct RsaKey {
    Bytes n;
    Bytes d;
    std::string pem_path;     // private key in PEM form
    std::string pub_path;     // public key in PEM form
};
RsaKey make_rsa_key(const TempDir &dir, const std::string &name = "key");

// Bytes left-padded with zeros (or cut from the left) to len bytes.
Bytes left_pad(const Bytes &b, std::size_t len);

// Run a program with the given arguments in directory cwd.
ToolRun run_program(const std::string &program, const std::vector<std::string> &args, const std::string &cwd);

}  // namespace kt

#endif
