// Shared test chores: temporary directories, files, keys, program runs, stream capture and image builders.
#include "test_util.h"

#include <gtest/gtest.h>

#include "crypto/sha256.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kt {

TempDir::TempDir()
{
    // An empty TMPDIR counts as unset; taken as it is, it would put the directory in the root of
    // the file system.
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kivo-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy. The
    // final name is then read from buf, because tmpl still holds the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = buf.data();
}

TempDir::~TempDir()
{
    // The exit status is dropped: a directory that cannot be removed stays behind without failing
    // the test.
    run_shell("rm -rf " + shell_quote(dir));
}

void write_file(const std::string &path, const Bytes &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

void write_text(const std::string &path, const std::string &text)
{
    write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    // Stream-buffer iterators copy raw bytes and skip no white space, as formatted input would. An
    // empty file gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

namespace {

// The '|'-separated parts of text.
std::vector<std::string> alternatives(const std::string &text)
{
    std::vector<std::string> parts;
    for (std::size_t pos = 0;;) {
        const std::size_t bar = text.find('|', pos);
        // For "ab\|c" the first round finds the bar at 2 and takes two characters, "ab"; the next
        // starts at 3, finds no bar and takes the rest, "c". An empty text gives one empty part.
        parts.push_back(text.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos) {
            return parts;
        }
        pos = bar + 1;
    }
}

}  // namespace

// An empty part is found in every text, so a leading, trailing or doubled '|' in parts makes the
// answer true whatever the text.
bool contains_any(const std::string &text, const std::string &parts)
{
    for (const std::string &part : alternatives(parts)) {
        if (contains(text, part)) {
            return true;
        }
    }
    return false;
}

bool has_reason_code(const std::string &doc, const std::string &codes)
{
    for (const std::string &code : alternatives(codes)) {
        // The quotes around the code make this a whole-value match: "E1" does not match "E10". The
        // text must have no blank around the colon.
        if (contains(doc, "\"reason_code\":\"" + code + "\"")) {
            return true;
        }
    }
    return false;
}

std::string to_hex(const Bytes &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : data) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Bytes from_hex(const std::string &hex)
{
    Bytes out;
    // The high digit waiting for its partner, or -1 between bytes. Separators leave it alone, so
    // they may even split a byte: "4 1" sets hi to 4, skips the blank and pushes 4 * 16 + 1 =
    // 0x41.
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == ':' || c == '\n' || c == '\r' || c == '\t') {
            continue;
        } else {
            throw std::runtime_error(std::string("bad hex character ") + c);
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) {
        throw std::runtime_error("odd number of hex digits");
    }
    return out;
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::string read_text(const std::string &path)
{
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

std::string py_json(const TempDir &dir, const std::string &doc, const std::string &expr)
{
    const std::string path = dir.path("doc.json");
    write_text(path, doc);
    std::string out;
    // The document travels in a file and expr as an argument, so neither needs escaping for the
    // python source, which itself sits in single quotes and so must contain none.
    const int st = run_shell("cd " + shell_quote(dir.dir) +
                                 " && python3 -c 'import json,sys; d=json.loads(open(sys.argv[1], "
                                 "encoding=\"utf-8\").read()); print(eval(sys.argv[2]))' " +
                                 shell_quote(path) + " " + shell_quote(expr) + " 2>" + shell_quote(path + ".err"),
                             &out);
    if (st != 0) {
        return "<python failed: " + read_text(path + ".err") + ">";
    }
    // print ends its output with a newline. Newlines at the end of the value itself are lost with
    // it.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

int run_shell(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    // The pipe is drained before pclose waits; otherwise a command with more output than the pipe
    // holds would block and never exit.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    int st = pclose(p);
    // The output is stored before the status is examined, so callers get it for a failed command
    // too.
    if (out != nullptr) {
        *out = text;
    }
    if (st == -1 || !WIFEXITED(st)) {
        return -1;
    }
    return WEXITSTATUS(st);
}

ToolRun run_tool(const std::vector<std::string> &args, const std::string &cwd)
{
    return run_program(KIVO_TOOL_PATH, args, cwd);
}

Bytes left_pad(const Bytes &b, std::size_t len)
{
    // An equal length also takes this path and is copied whole. Cutting drops the leading bytes,
    // which are the most significant of a big-endian number.
    if (b.size() >= len) {
        return Bytes(b.end() - static_cast<std::ptrdiff_t>(len), b.end());
    }
    Bytes out(len - b.size(), 0);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

namespace {

// The hexadecimal block that follows "<label>:" in `openssl rsa -text` output.
Bytes text_field(const std::string &text, const std::string &label)
{
    std::istringstream in(text);
    std::string line;
    std::string hex;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside) {
            // rfind with position 0 matches at the start of the line only, so a label that occurs
            // further along is not taken for the heading.
            if (line.rfind(label + ":", 0) == 0) {
                inside = true;
            }
            continue;
        }
        // The block's lines are indented; the first that is not belongs to the next field.
        if (line.empty() || line[0] != ' ') {
            break;
        }
        // Indentation and colons are kept here, since from_hex skips them.
        hex += line;
    }
    if (hex.empty()) {
        throw std::runtime_error("openssl output has no " + label);
    }
    return from_hex(hex);
}

}  // namespace

RsaKey make_rsa_key(const TempDir &dir, const std::string &name)
{
    const std::string pem = dir.path(name + ".pem");
    const std::string pub = dir.path(name + ".pub.pem");
    if (run_shell("openssl genrsa -out " + shell_quote(pem) + " 2048 2>/dev/null") != 0 ||
        run_shell("openssl rsa -in " + shell_quote(pem) + " -pubout -out " + shell_quote(pub) + " 2>/dev/null") !=
            0) {
        throw std::runtime_error("openssl genrsa failed");
    }
    return load_rsa_key(pem, pub);
}

RsaKey load_rsa_key(const std::string &pem_path, const std::string &pub_path)
{
    RsaKey k;
    k.pem_path = pem_path;
    k.pub_path = pub_path;
    std::string text;
    if (run_shell("openssl rsa -in " + shell_quote(k.pem_path) + " -noout -text 2>/dev/null", &text) != 0) {
        throw std::runtime_error("openssl rsa -text failed on " + k.pem_path);
    }
    // openssl prints a leading 00 when the top bit is set, so a 2048-bit modulus arrives as 257
    // bytes and left_pad cuts it to 256. A private exponent with fewer bytes gets zeros in front
    // instead.
    k.n = left_pad(text_field(text, "modulus"), 256);
    k.d = left_pad(text_field(text, "privateExponent"), 256);
    return k;
}

const RsaKey &shared_key()
{
    // The initializer runs on the first call only. If it throws, the key stays uninitialized and
    // the next call tries again.
    static const RsaKey key = [] {
        const std::string dir = KIVO_TEST_KEY_DIR;
        if (!file_exists(dir + "/key.pem") || !file_exists(dir + "/key.pub.pem")) {
            throw std::runtime_error("no shared test key in " + dir +
                                     ": run the tests through ctest, which makes it first (test kivo_shared_key)");
        }
        return load_rsa_key(dir + "/key.pem", dir + "/key.pub.pem");
    }();
    return key;
}

const RsaKey &demo_key()
{
    static const RsaKey key = load_rsa_key(std::string(KIVO_SOURCE_DIR) + "/examples/demo_key.pem",
                                           std::string(KIVO_SOURCE_DIR) + "/examples/demo_key.pub.pem");
    return key;
}

Bytes openssl_private_op(const TempDir &dir, const RsaKey &key, const std::string &options, const Bytes &in)
{
    // The scratch names are fixed: each call overwrites in.bin, and calls sharing dir must not run
    // at the same time.
    write_file(dir.path("in.bin"), in);
    const std::string cmd = "openssl pkeyutl " + options + " -inkey " + shell_quote(key.pem_path) + " -in " +
                            shell_quote(dir.path("in.bin")) + " -out " + shell_quote(dir.path("out.bin")) +
                            " 2>/dev/null";
    if (run_shell(cmd) != 0) {
        return Bytes();
    }
    return read_file(dir.path("out.bin"));
}

// ---- standard output and standard error ----

namespace {

// One stream's capture: the descriptor as it was, and the unlinked
// temporary file that receives what is written meanwhile.
struct Capture {
    int fd;              // STDOUT_FILENO or STDERR_FILENO
    std::FILE *stream;   // stdout or stderr, flushed around the switch
    const char *name;
    // Duplicate of the descriptor's original target, or -1 when there is none to restore.
    int saved;
    // Also the state flag: 0 or more while a capture runs, -1 otherwise.
    int tmp;
};

Capture g_out = {STDOUT_FILENO, stdout, "stdout", -1, -1};
Capture g_err = {STDERR_FILENO, stderr, "stderr", -1, -1};

[[noreturn]] void capture_failed(const Capture &c, const char *what)
{
    // Whatever was diverted goes back first, so that this line is seen.
    if (c.saved >= 0) {
        dup2(c.saved, c.fd);
    }
    std::fprintf(stderr, "%s capture: %s failed\n", c.name, what);
    // This ends the whole test run, not one test, so nothing continues with a descriptor in an
    // unknown state.
    std::abort();
}

void capture_begin(Capture *c)
{
    if (c->tmp >= 0) {
        capture_failed(*c, "nested capture");
    }
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kivo-" + c->name +
                       "-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // Text printed earlier may still sit in the stdio buffer; unflushed, it would end up in the
    // capture.
    std::fflush(c->stream);
    c->tmp = mkstemp(name.data());
    if (c->tmp < 0) {
        capture_failed(*c, "mkstemp");
    }
    // The open descriptor keeps the file alive without its name, so it vanishes when closed, even
    // if the process dies.
    unlink(name.data());
    // The original target must be duplicated before dup2 replaces it, or it could not be restored.
    c->saved = dup(c->fd);
    if (c->saved < 0 || dup2(c->tmp, c->fd) < 0) {
        capture_failed(*c, "dup2");
    }
}

std::string capture_end(Capture *c)
{
    if (c->tmp < 0) {
        capture_failed(*c, "capture not started");
    }
    // Must come before the descriptor is restored: buffered text would otherwise go to the real
    // stream and be missing from the result.
    std::fflush(c->stream);
    if (dup2(c->saved, c->fd) < 0) {
        capture_failed(*c, "restoring the descriptor");
    }
    close(c->saved);
    // Reset at once, so that a failure below does not make capture_failed restore from a closed
    // descriptor.
    c->saved = -1;
    std::string text;
    // After dup2 both descriptors share one file offset, which stands behind the last byte
    // written; without rewinding, the read would find nothing.
    if (lseek(c->tmp, 0, SEEK_SET) != 0) {
        capture_failed(*c, "lseek");
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(c->tmp, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(c->tmp);
    c->tmp = -1;
    return text;
}

// A test that stops at a failed assertion between the start and the end of
// a capture would leave the descriptor redirected, and gtest's report of the
// failure inside the capture. The end of the test gives the descriptor back
// and shows what was captured.
class CaptureGuard : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override
    {
        for (Capture *c : {&g_err, &g_out}) {
            if (c->tmp >= 0) {
                // capture_end restores the descriptor first, so the write below reaches the real
                // stream. A test that ended its own captures has tmp at -1 and is skipped.
                const std::string text = capture_end(c);
                std::fwrite(text.data(), 1, text.size(), c->stream);
                std::fflush(c->stream);
            }
        }
    }
};

// The variable exists to run this code before main. gtest takes ownership of the listener and
// calls end-of-test events in reverse order of registration, so the guard restores the streams
// before the default printer reports the result.
const bool g_capture_guard = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new CaptureGuard);
    return true;
}();

}  // namespace

void capture_stdout() { capture_begin(&g_out); }
std::string captured_stdout() { return capture_end(&g_out); }
void capture_stderr() { capture_begin(&g_err); }
std::string captured_stderr() { return capture_end(&g_err); }

// ---- byte strings ----

void put_le32(Bytes &b, std::size_t off, std::uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        // b must already hold off + 4 bytes; nothing is resized. 0x11223344 is stored as 44 33 22
        // 11.
        b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

void put_be32(Bytes &b, std::size_t off, std::uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        // The shifts run 24, 16, 8, 0, so 0x11223344 is stored as 11 22 33 44.
        b[off + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

Bytes pattern(std::size_t len, unsigned seed, unsigned step)
{
    Bytes b(len);
    for (std::size_t i = 0; i < len; i++) {
        // With the default seed 7 and step 31 the bytes begin 7, 38, 69; byte 9 is 286, which the
        // cast reduces to 30.
        b[i] = static_cast<std::uint8_t>(i * step + seed);
    }
    return b;
}

Bytes sha256_of(const Bytes &data)
{
    // data() of an empty vector may be null, so an empty message is passed as a valid pointer with
    // length 0.
    static const std::uint8_t empty = 0;
    Bytes d(32, 0);
    // A failed hash marks the running test as failed but does not stop it; d is returned all the
    // same.
    EXPECT_EQ(sha256(data.empty() ? &empty : data.data(), static_cast<std::uint32_t>(data.size()), d.data()), 0);
    return d;
}

// ---- input images and the option-0 header ----

Bytes boot_image(Bytes body, std::uint32_t page_size, const std::array<std::uint32_t, 7> &fields, char eighth)
{
    // body must have at least 40 bytes. It is a copy, so the caller's image is unchanged.
    std::memcpy(body.data(), "ANDROID", 7);
    body[7] = static_cast<std::uint8_t>(eighth);
    for (std::size_t i = 0; i < fields.size(); i++) {
        // The seven fields occupy offsets 8 to 35, right up to page_size at 36.
        put_le32(body, 8 + 4 * i, fields[i]);
    }
    put_le32(body, 36, page_size);
    return body;
}

Bytes dtbo_image(Bytes body, const std::array<std::uint32_t, 7> &fields)
{
    const std::uint8_t magic[] = {0xD7, 0xB7, 0xAB, 0x1E};
    // body needs at least 32 bytes: the magic, then seven fields at offsets 4 to 31.
    std::memcpy(body.data(), magic, 4);
    for (std::size_t i = 0; i < fields.size(); i++) {
        put_be32(body, 4 + 4 * i, fields[i]);
    }
    return body;
}

Bytes loader_image(Bytes body, std::uint32_t data_sz)
{
    const std::uint8_t magic[] = {0x88, 0x16, 0x88, 0x58};
    // Only the first 8 bytes are written, so body needs at least those; the rest of the header is
    // whatever it held.
    std::memcpy(body.data(), magic, 4);
    put_le32(body, 4, data_sz);
    return body;
}

Bytes plain_header(std::uint8_t ver_hi, std::uint8_t ver_lo, std::uint32_t len)
{
    // Bytes not set below stay zero, among them 17 to 19 and everything from 28 on.
    Bytes h(576, 0);
    // "EET ORV ", header size 576, prot_on 1, enc_on 0, sig_on 0.
    const std::uint8_t head[] = {0x45, 0x45, 0x54, 0x20, 0x4F, 0x52, 0x56, 0x20, 0x40, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00};
    std::memcpy(h.data(), head, sizeof head);
    // The version follows directly on the 15 bytes of head, high byte first, unlike the
    // little-endian lengths.
    h[15] = ver_hi;
    h[16] = ver_lo;
    put_le32(h, 20, len);
    put_le32(h, 24, len);
    return h;
}

std::string openssl_fingerprint(const std::string &pub_path)
{
    std::string out;
    if (run_shell("openssl pkey -pubin -in " + shell_quote(pub_path) + " -outform DER | sha256sum", &out) != 0 ||
        out.size() < 64U) {
        throw std::runtime_error("openssl pkey -pubin failed on " + pub_path);
    }
    // sha256sum prints the input's name after the 64 digits; this cuts it off.
    return out.substr(0, 64);
}

ToolRun run_program(const std::string &program, const std::vector<std::string> &args, const std::string &cwd)
{
    static int seq = 0;
    // The process id separates test processes sharing cwd, and the counter separates runs within
    // one process.
    std::string err_path = cwd + "/.stderr." + std::to_string(getpid()) + "." + std::to_string(seq++);
    // The cd belongs to the command's own shell, so relative names in args resolve in cwd while
    // the test process stays where it is.
    std::string cmd = "cd " + shell_quote(cwd) + " && " + shell_quote(program);
    for (const std::string &a : args) {
        cmd += " " + shell_quote(a);
    }
    // Never a terminal on standard input: nothing a test runs waits for a prompt.
    cmd += " </dev/null 2>" + shell_quote(err_path);
    ToolRun r;
    r.status = run_shell(cmd, &r.out);
    // When the cd fails, the program and its redirection are never reached and no file exists; err
    // then stays empty and the status tells of the failure.
    if (file_exists(err_path)) {
        Bytes e = read_file(err_path);
        r.err.assign(e.begin(), e.end());
        // Removed so that cwd keeps only what the program itself left there.
        std::remove(err_path.c_str());
    }
    return r;
}

}  // namespace kt
