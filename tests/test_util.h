// Shared test chores: temporary directories, files, keys, program runs, stream capture and image builders.
#ifndef KIVO_TEST_UTIL_H
#define KIVO_TEST_UTIL_H

#include <array>
#include <cstddef>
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
std::string read_text(const std::string &path);
bool file_exists(const std::string &path);

// part occurs in text.
bool contains(const std::string &text, const std::string &part);
// One of the '|'-separated parts occurs in text.
bool contains_any(const std::string &text, const std::string &parts);
// A JSON document's text holds "reason_code":"CODE" for one of the
// '|'-separated codes.
bool has_reason_code(const std::string &doc, const std::string &codes);

std::string to_hex(const Bytes &data);          // lower case, no prefix
Bytes from_hex(const std::string &hex);         // ignores blanks, colons and newlines
std::string shell_quote(const std::string &s);

// Run a shell command; returns its exit status (0..255), or -1 if it did not
// exit normally. Standard output is stored in *out when out is not null.
int run_shell(const std::string &cmd, std::string *out = nullptr);

// python3 reads doc as one UTF-8 JSON document (written into dir) and
// evaluates expr with it as d, in dir; its printed value, or
// "<python failed: ...>" with python's message.
std::string py_json(const TempDir &dir, const std::string &doc, const std::string &expr);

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
// A new key in dir. Generating keys is slow: tests that only need some key
// use shared_key() below.
RsaKey make_rsa_key(const TempDir &dir, const std::string &name = "key");

// Bytes left-padded with zeros (or cut from the left) to len bytes.
Bytes left_pad(const Bytes &b, std::size_t len);

// ---- standard output and standard error ----

// Send everything written to file descriptor 1 (printf and friends) into a
// fresh temporary file until captured_stdout(), which restores descriptor 1
// and returns what was written. Captures of one stream do not nest; the two
// streams may be captured at the same time.
void capture_stdout();
std::string captured_stdout();

// The same for descriptor 2 (the companion's error lines).
void capture_stderr();
std::string captured_stderr();

// ---- byte strings ----

// 32-bit values written at b[off..off+3], least or most significant byte first.
void put_le32(Bytes &b, std::size_t off, std::uint32_t v);
void put_be32(Bytes &b, std::size_t off, std::uint32_t v);

// len bytes, byte i being (i * step + seed) mod 256.
Bytes pattern(std::size_t len, unsigned seed = 7, unsigned step = 31);

// SHA-256 of data by the tool's own implementation.
Bytes sha256_of(const Bytes &data);

// ---- input images and the option-0 header ----

// body with an Android boot image header written over its first 40 bytes:
// "ANDROID" and the eighth byte, seven size and address fields (little-endian)
// and page_size.
Bytes boot_image(Bytes body, std::uint32_t page_size, const std::array<std::uint32_t, 7> &fields = {},
                 char eighth = '!');

// body with an Android DTBO header: the magic D7 B7 AB 1E, then total_size and
// the six fields after it, big-endian.
Bytes dtbo_image(Bytes body, const std::array<std::uint32_t, 7> &fields);

// body with a 512-byte loader header's magic 88 16 88 58 and its data size.
Bytes loader_image(Bytes body, std::uint32_t data_sz);

// The 576 bytes an option-0 file begins with, written out field by field.
Bytes plain_header(std::uint8_t ver_hi, std::uint8_t ver_lo, std::uint32_t len);

// ---- keys ----

// The key the test run generated once (the CTest fixture test
// kivo_shared_key), loaded on first use. Tests that use it are registered
// with SHARED_KEY in tests/CMakeLists.txt.
const RsaKey &shared_key();

// The shipped demo key of examples/.
const RsaKey &demo_key();

// An RSA-2048 key in PEM form at pem_path, read back with `openssl rsa -text`;
// pub_path is the public key beside it.
RsaKey load_rsa_key(const std::string &pem_path, const std::string &pub_path);

// `openssl pkeyutl <options>` with the private key of key on in; empty when
// openssl fails. Scratch files go to dir.
Bytes openssl_private_op(const TempDir &dir, const RsaKey &key, const std::string &options, const Bytes &in);

// The key's fingerprint as openssl gives it: the lower-case SHA-256 of the
// DER SubjectPublicKeyInfo of the PEM public key at pub_path
// (`openssl pkey -pubin -outform DER | sha256sum`).
std::string openssl_fingerprint(const std::string &pub_path);

// Run a program with the given arguments in directory cwd.
ToolRun run_program(const std::string &program, const std::vector<std::string> &args, const std::string &cwd);

}  // namespace kt

#endif
