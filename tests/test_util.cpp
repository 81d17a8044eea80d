#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kt {

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kivo-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = buf.data();
}

TempDir::~TempDir()
{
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
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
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
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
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
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    int st = pclose(p);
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
            if (line.rfind(label + ":", 0) == 0) {
                inside = true;
            }
            continue;
        }
        if (line.empty() || line[0] != ' ') {
            break;
        }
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
    RsaKey k;
    k.pem_path = dir.path(name + ".pem");
    k.pub_path = dir.path(name + ".pub.pem");
    if (run_shell("openssl genrsa -out " + shell_quote(k.pem_path) + " 2048 2>/dev/null") != 0 ||
        run_shell("openssl rsa -in " + shell_quote(k.pem_path) + " -pubout -out " + shell_quote(k.pub_path) +
                  " 2>/dev/null") != 0) {
        throw std::runtime_error("openssl genrsa failed");
    }
    std::string text;
    if (run_shell("openssl rsa -in " + shell_quote(k.pem_path) + " -noout -text 2>/dev/null", &text) != 0) {
        throw std::runtime_error("openssl rsa -text failed");
    }
    k.n = left_pad(text_field(text, "modulus"), 256);
    k.d = left_pad(text_field(text, "privateExponent"), 256);
    return k;
}

ToolRun run_program(const std::string &program, const std::vector<std::string> &args, const std::string &cwd)
{
    static int seq = 0;
    std::string err_path = cwd + "/.stderr." + std::to_string(getpid()) + "." + std::to_string(seq++);
    std::string cmd = "cd " + shell_quote(cwd) + " && " + shell_quote(program);
    for (const std::string &a : args) {
        cmd += " " + shell_quote(a);
    }
    cmd += " 2>" + shell_quote(err_path);
    ToolRun r;
    r.status = run_shell(cmd, &r.out);
    if (file_exists(err_path)) {
        Bytes e = read_file(err_path);
        r.err.assign(e.begin(), e.end());
        std::remove(err_path.c_str());
    }
    return r;
}

}  // namespace kt
