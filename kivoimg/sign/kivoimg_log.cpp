// The signing log: the line, the locked append with the chain, the check.

#include "kivoimg/sign/kivoimg_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <climits>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/sha256.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/ground/kivoimg_result.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/images/kivoimg_verify.h"

// Writes and checks a log in which a line holds the SHA-256 of the line before it. To append,
// iKivoLogAppend opens the file, and iAppendLocked locks it, reads the head from its last line,
// chains the new lines from there and syncs them. To check, iKivoLogCheck walks the file from the
// start with the same head rule and collects the signed digests, which uKivoLogFind searches;
// iKivoLogCheckRun turns this into a verdict and output. Both sides must hash the same bytes, the
// line without its line end, or a good log would look broken.
const char *const KIVO_LOG_START = "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

// The end of the log is read back in pieces of this size to find the last line.
constexpr std::size_t TAIL_STEP = 4096U;
// Two hexadecimal digits per byte: 64 for a 32-byte digest.
constexpr std::size_t HEX_DIGEST_LEN = 2U * SHA256_DIGEST_BYTES;
// Symbolic links followed to find the file a log's name stands for.
constexpr int LINK_HOPS = 40;

// The length is narrowed to 32 bits, so text must stay below 4 GiB. Lines read back from a log are
// capped far below that by KIVO_LOG_LINE_MAX.
std::string sSha256Hex(const std::string &text)
{
    std::uint8_t d[SHA256_DIGEST_BYTES];
    sha256(reinterpret_cast<const std::uint8_t *>(text.data()), static_cast<std::uint32_t>(text.size()), d);
    return sToHex(d, sizeof d);
}

// The format takes 20 characters and a NUL, which fits in buf. A clock that cannot be converted
// still gives a string, since sFormFault refuses a line whose "time" is not one.
std::string sUtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm_utc;
    char buf[32];
    if (gmtime_r(&now, &tm_utc) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm_utc) == 0U) {
        return "unknown";
    }
    return buf;
}

// Uses the effective user, whose rights the file is opened with. The name is copied out at once
// because getpwuid returns storage that a later call may overwrite. A user without a password
// entry is logged by number, as in "uid 1000".
std::string sUserName()
{
    const uid_t uid = geteuid();
    const passwd *pw = getpwuid(uid);
    if (pw != nullptr && pw->pw_name != nullptr) {
        return pw->pw_name;
    }
    return "uid " + std::to_string(static_cast<unsigned long>(uid));
}

std::string sHostName()
{
    // The buffer is zeroed and its last byte held back, so the name ends in a NUL even where
    // gethostname cuts it short without one.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1U) != 0) {
        return "unknown";
    }
    return buf;
}

// The line of an entry: its members, then when, who, where and "prev".
std::string sLine(const KivoLogEntry &e, const std::string &time, const std::string &user, const std::string &host,
                  const std::string &prev)
{
    KivoJson j;
    j["schema"] = KIVO_LOG_SCHEMA;
    j["event"] = e.event;
    j["time"] = time;
    j["user"] = user;
    j["host"] = host;
    j["command"] = e.command;
    j["options"] = e.options;
    j["fingerprint"] = e.fingerprint;
    j["signer"] = {{"kind", e.signer_kind}, {"name", e.signer}};
    j["image"] = e.image;
    j["image_size"] = e.image_size;
    j["digest"] = e.digest;
    KivoJson outs = KivoJson::array();
    for (const KivoLogOutput &o : e.outputs) {
        outs.push_back({{"file", o.file}, {"sha256", o.sha256}});
    }
    j["outputs"] = outs;
    j["deterministic"] = e.deterministic;
    j["prev"] = prev;
    // An indent of -1 writes the object without line breaks, and a line break inside a string is
    // escaped, so an entry is exactly one line. The replace handler matters for paths that are not
    // valid UTF-8: their bad bytes become U+FFFD, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The head of the log open at fd (size bytes): the SHA-256 of its last line.
// KIVOIMG_OK, or KIVOIMG_ERROR after a message (a partial last line, a line
// too long, a read error).
KivoExit iReadHead(int fd, const char *path, off_t size, std::string *head)
{
    if (size == 0) {
        *head = KIVO_LOG_START;
        return KIVOIMG_OK;
    }
    // The file is read backwards until the line end before the last line turns up. For a log of
    // 10000 bytes the pieces start at 5904, then 1808, then 0, and the last one is 1808 bytes
    // long. A short last line needs one piece, however long the log is.
    std::string tail;
    off_t pos = size;
    std::size_t start = std::string::npos;
    while (pos > 0 && start == std::string::npos && tail.size() <= KIVO_LOG_LINE_MAX) {
        const std::size_t n = (static_cast<std::size_t>(pos) < TAIL_STEP) ? static_cast<std::size_t>(pos) : TAIL_STEP;
        std::string piece(n, '\0');
        pos -= static_cast<off_t>(n);
        // pread takes its own offset, so the position of fd does not move. A short read counts as
        // a failure, because the piece would otherwise keep zero bytes at its end.
        if (pread(fd, &piece[0], n, pos) != static_cast<ssize_t>(n)) {
            vKivoErr("%s: cannot read the signing log: %s", path, std::strerror(errno));
            return KIVOIMG_ERROR;
        }
        tail.insert(0U, piece);
        // Pieces go in front, so the last byte of tail is the last byte of the file on every pass.
        if (tail.back() != '\n') {
            vKivoErr("%s: the signing log ends in a partial line; check it with kivoimg log-check", path);
            return KIVOIMG_ERROR;
        }
        // The search starts before the final line end, which would otherwise be found first. For
        // "a\nbb\n" it starts at index 3 and finds index 1, so start is 2 and the two characters
        // "bb" are hashed. With no earlier line end, start is 0 once the whole file has been read;
        // until then the loop reads on.
        const std::size_t nl = tail.rfind('\n', tail.size() - 2U);
        start = (nl != std::string::npos) ? nl + 1U : (pos == 0 ? 0U : std::string::npos);
    }
    // Once pos reaches 0 start is always set, so only the length limit in the loop can leave it
    // unset here.
    if (start == std::string::npos) {
        vKivoErr("%s: the signing log's last line is longer than %zu bytes", path, KIVO_LOG_LINE_MAX);
        return KIVOIMG_ERROR;
    }
    *head = sSha256Hex(tail.substr(start, tail.size() - 1U - start));
    return KIVOIMG_OK;
}

// The lines to append, chained from head; head becomes the new one.
std::string sChainedText(const std::vector<KivoLogEntry> &entries, std::string *head)
{
    // Read once, so that the lines of one run carry the same time, user and host.
    const std::string time = sUtcNow();
    const std::string user = sUserName();
    const std::string host = sHostName();
    std::string text;
    for (const KivoLogEntry &e : entries) {
        // The first entry takes the head read from the file and the next one takes the digest of
        // the line just made. The line end is added only after hashing, as iReadHead and
        // iKivoLogCheck hash without it.
        const std::string line = sLine(e, time, user, host, *head);
        *head = sSha256Hex(line);
        text += line;
        text += '\n';
    }
    return text;
}

// Append under the write lock; the lock goes with the descriptor.
KivoExit iAppendLocked(int fd, const char *path, const std::vector<KivoLogEntry> &entries, std::string *head)
{
    // Start and length stay 0, which locks the file from its first byte to its end however far it
    // grows, so the bytes about to be appended are covered too.
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // Waits for another writer to finish; a signal that interrupts the wait only starts it again.
    // This lock belongs to the process, not to fd: closing another descriptor of the same file in
    // this process would drop it early.
    while (fcntl(fd, F_SETLKW, &lk) != 0) {
        if (errno != EINTR) {
            vKivoErr("%s: cannot lock the signing log: %s", path, std::strerror(errno));
            return KIVOIMG_ERROR;
        }
    }
    // The size must be taken after the lock is held. Taken earlier, it could miss lines another
    // run has just added, and then the new line would chain from the wrong head and a failed write
    // would cut those lines off.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        vKivoErr("%s: the signing log must be a regular file", path);
        return KIVOIMG_ERROR;
    }
    if (iReadHead(fd, path, st.st_size, head) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::string text = sChainedText(entries, head);
    if (!bWriteAll(fd, text.data(), text.size()) || fsync(fd) != 0) {
        // Saved first, because ftruncate and fsync can overwrite errno before the message uses it.
        const int err = errno;
        // Whatever reached the file is taken back: a log never holds half a run.
        (void)ftruncate(fd, st.st_size);
        (void)fsync(fd);
        vKivoErr("%s: cannot write the signing log: %s; nothing was signed into place", path, std::strerror(err));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// A line's members and their kinds; the reason for the first one wrong.
std::string sFormFault(const KivoJson &j)
{
    // The order of these checks matters: contains comes before each lookup, since reading a
    // missing member of a const object with [] is undefined. bCheckLine relies on the kinds proved
    // here when it takes values out without checking again.
    if (!j.is_object()) {
        return "not a JSON object";
    }
    static const char *const STRINGS[] = {"event", "time", "user", "host", "command", "fingerprint", "image",
                                          "digest", "prev"};
    for (const char *m : STRINGS) {
        if (!j.contains(m) || !j[m].is_string()) {
            return std::string("no string \"") + m + "\"";
        }
    }
    if (!j.contains("schema") || j["schema"] != KIVO_LOG_SCHEMA) {
        return "not schema 1";
    }
    // Only a non-negative whole number parses as unsigned, so an image_size of -1 or 1.5 is
    // refused here.
    if (!j.contains("options") || !j["options"].is_array() || !j.contains("outputs") || !j["outputs"].is_array() ||
        !j.contains("signer") || !j["signer"].is_object() || !j.contains("image_size") ||
        !j["image_size"].is_number_unsigned() || !j.contains("deterministic") || !j["deterministic"].is_boolean()) {
        return "\"options\", \"outputs\", \"signer\", \"image_size\" or \"deterministic\" missing or of the wrong kind";
    }
    for (const KivoJson &o : j["outputs"]) {
        if (!o.is_object() || !o.contains("sha256") || !o["sha256"].is_string() || !o.contains("file")) {
            return "an output without \"file\" and \"sha256\"";
        }
    }
    // Only the length is checked. The digits need no check of their own, as bCheckLine compares
    // the whole string with the head it computed.
    if (j["prev"].get<std::string>().size() != HEX_DIGEST_LEN) {
        return "\"prev\" is not a SHA-256";
    }
    return "";
}

// One line of the log against the chain so far.
bool bCheckLine(const std::string &line, KivoLogCheck *found)
{
    // With exceptions switched off a bad line gives a discarded value, so broken text becomes a
    // reason in the verdict and does not end the program.
    const KivoJson j = KivoJson::parse(line, nullptr, false);
    if (j.is_discarded()) {
        found->reason = "not JSON";
        return false;
    }
    found->reason = sFormFault(j);
    if (!found->reason.empty()) {
        return false;
    }
    // On the first line there is no earlier line to blame, so the reason differs from the one
    // below.
    if (j["prev"] != found->head && found->lines == 0U) {
        found->reason = "its \"prev\" is not the chain's start: lines before it were removed";
        return false;
    }
    if (j["prev"] != found->head) {
        const std::string before = std::to_string(found->lines);
        found->reason = "its \"prev\" is not the SHA-256 of line " + before + ": line " + before +
                        " was changed, or lines were removed or moved here";
        return false;
    }
    // Other events, such as "not placed", take part in the chain but are not offered to
    // uKivoLogFind.
    if (j["event"] == "signed") {
        KivoLogCheck::Signed s = {found->lines + 1U, j["fingerprint"].get<std::string>(), {}};
        for (const KivoJson &o : j["outputs"]) {
            s.sha256.push_back(o["sha256"].get<std::string>());
        }
        found->signed_lines.push_back(s);
    }
    // Moved on only after the line has passed, so at a broken line the head still belongs to the
    // last good one.
    found->head = sSha256Hex(line);
    return true;
}

// Where a file is or would be: its directory resolved and its own name.
// Empty when the directory does not resolve.
std::string sPlace(const char *path)
{
    const std::string p = path;
    const std::size_t slash = p.rfind('/');
    // The directory is "." for "log", "/" for "/log" and "a" for "a/log". Only the directory is
    // resolved, because realpath on the full name would fail for a file that is not there yet.
    const std::string dir = (slash == std::string::npos) ? "." : (slash == 0U ? "/" : p.substr(0U, slash));
    // Given no buffer, realpath allocates the result, which is freed below once place holds a
    // copy.
    char *real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) {
        return "";
    }
    const std::string place = std::string(real) + "/" + p.substr(slash == std::string::npos ? 0U : slash + 1U);
    std::free(real);
    return place;
}

// The file a path names once its symbolic links are followed, whether or
// not that file exists yet: a log named by a link to a missing file is
// created as that file. At most LINK_HOPS links, as the kernel allows.
std::string sFollowLinks(const char *path)
{
    std::string p = path;
    // The limit also ends a ring of links. Whatever name has been reached by then is returned.
    for (int hop = 0; hop < LINK_HOPS; hop++) {
        struct stat st;
        // lstat looks at the link itself, where stat would follow it and fail on a link to a
        // missing file.
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t n = readlink(p.c_str(), &target[0], target.size());
        // readlink adds no NUL and cuts silently, so a result that fills the buffer may be
        // incomplete and is not followed.
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            break;
        }
        target.resize(static_cast<std::size_t>(n));
        const std::size_t slash = p.rfind('/');
        // A relative target counts from the link's own directory: "logs/cur" pointing to "a.log"
        // becomes "logs/a.log". An absolute target, or a link named without a slash, needs no
        // prefix.
        p = (target[0] == '/' || slash == std::string::npos) ? target : p.substr(0U, slash + 1U) + target;
    }
    return p;
}

// One signed file: KIVOIMG_OK when the log has it, KIVOIMG_INVALID when
// not, KIVOIMG_ERROR when it cannot be read. Its line of text joins r, its
// member of the document files.
KivoExit iFindSigned(const KivoLogCheckRun *run, const KivoLogCheck *found, const char *file, KivoResult *r,
                     KivoJson *files)
{
    std::uint8_t digest[SHA256_DIGEST_BYTES];
    if (iKivoHashRawFile(file, digest) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::size_t line = uKivoLogFind(found, run->fingerprint, sToHex(digest, sizeof digest));
    // Added before the result is judged, so a file that is not in the log also appears in the
    // document, with "logged" false and "line" 0.
    files->push_back({{"file", file}, {"logged", line != 0U}, {"line", line}});
    if (line == 0U) {
        vKivoErr("%s: not in the log as signed by key sha256:%s", file, run->fingerprint.c_str());
        return KIVOIMG_INVALID;
    }
    r->push_back({"", KivoJson::object(), std::string(file) + ": in the log, line " + std::to_string(line) + "\n"});
    return KIVOIMG_OK;
}

// The chain's verdict, and the head against the one given.
KivoExit iChainVerdict(const KivoLogCheckRun *run, const KivoLogCheck *found, KivoResult *r)
{
    // A broken chain comes first, because found->head then belongs to the last good line and
    // comparing it with the given head would mislead.
    if (found->broken_line != 0U) {
        vKivoErr("%s: line %zu: %s", run->log, found->broken_line, found->reason.c_str());
        r->push_back({"broken_line", found->broken_line, ""});
        r->push_back({"reason", found->reason, ""});
        return KIVOIMG_INVALID;
    }
    // The comparison is of exact text, so the given head must be written the way sToHex writes
    // digits.
    if (!run->head.empty() && run->head != found->head) {
        vKivoErr("%s: ends at head %s, not at the given %s: lines were removed from its end, its last line "
                 "was changed, or it was written again",
                 run->log, found->head.c_str(), run->head.c_str());
        r->push_back({"reason", "does not end at the given head", ""});
        return KIVOIMG_INVALID;
    }
    return KIVOIMG_OK;
}

// The chain's line: its length and head, shown when it holds.
std::string sChainLine(const KivoLogCheckRun *run, const KivoLogCheck *found)
{
    return std::string(run->log) + ": " + std::to_string(found->lines) + " lines, chain intact" +
           (run->head.empty() ? "" : ", ends at the given head") + "; head " + found->head + "\n";
}

}  // namespace

KivoExit iKivoLogCheckRun(const KivoLogCheckRun *run)
{
    KivoLogCheck found;
    // Fails only when the log cannot be read. A broken chain still returns KIVOIMG_OK, and
    // iChainVerdict turns it into KIVOIMG_INVALID.
    if (iKivoLogCheck(run->log, &found) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoResult r = {{"file", run->log, ""}, {"lines", found.lines, ""}, {"head", found.head, ""}};
    KivoExit i_ret = iChainVerdict(run, &found, &r);
    // "intact" speaks of the chain alone: a log with good lines but another head than the given
    // one has it true, yet its chain line is not shown.
    r.push_back({"intact", found.broken_line == 0U, (i_ret == KIVOIMG_OK) ? sChainLine(run, &found) : ""});
    // Each file's line shows before the next file is read, as a fault
    // reading it is reported at once.
    std::size_t shown = 0U;
    KivoJson files = KivoJson::array();
    // The first fault ends the loop, and after a broken chain or a wrong head no file is looked
    // up.
    for (std::size_t i = 0U; i < run->signed_files.size() && i_ret == KIVOIMG_OK; i++) {
        if (!run->json) {
            vPrintNewText(r, &shown);
        }
        i_ret = iFindSigned(run, &found, run->signed_files[i], &r, &files);
    }
    // A file that could not be read gives no document at all, so --json does not print a partial
    // answer.
    if (i_ret == KIVOIMG_ERROR) {
        return i_ret;
    }
    if (!run->fingerprint.empty()) {
        r.push_back({"fingerprint", run->fingerprint, ""});
        r.push_back({"signed", files, ""});
    }
    if (run->json) {
        // A failure to print takes the place of the verdict, as the caller never received the
        // document.
        const KivoExit i_print = iPrintResult(r, true, tKivoJsonDoc("log-check"));
        return (i_print != KIVOIMG_OK) ? i_print : i_ret;
    }
    vPrintNewText(r, &shown);
    return i_ret;
}

KivoExit iKivoLogApart(const char *log, const char *const *files, std::size_t n_files, const char *what)
{
    if (log == nullptr) {
        return KIVOIMG_OK;
    }
    // Comparing places also catches two names for a file that does not exist yet. An empty place
    // means the directory did not resolve; it must not count as equal, or two unrelated names with
    // missing directories would clash.
    const std::string log_place = sPlace(sFollowLinks(log).c_str());
    for (std::size_t i = 0U; i < n_files; i++) {
        const char *f = files[i];
        if (f != nullptr &&
            (bSameFile(log, f) || (!log_place.empty() && log_place == sPlace(sFollowLinks(f).c_str())))) {
            vKivoErr("%s: is both the signing log and %s; choose another name", f, what);
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

const char *pKivoLogPath(const char *option)
{
    if (option != nullptr) {
        return option;
    }
    // The returned pointer is the environment's own storage, so it holds only while that variable
    // is left unchanged.
    const char *env = std::getenv("KIVO_SIGN_LOG");
    return (env != nullptr && env[0] != '\0') ? env : nullptr;
}

KivoLogEntry tKivoLogEntry(const KivoLogEntry &base, const std::string &image, std::uint64_t image_size,
                           const std::uint8_t *digest, bool deterministic)
{
    KivoLogEntry e = base;
    e.image = image;
    e.image_size = image_size;
    e.digest = sToHex(digest, SHA256_DIGEST_BYTES);
    e.deterministic = deterministic;
    return e;
}

KivoExit iKivoLogAppend(KivoLogRun *run, const std::vector<KivoLogEntry> &entries)
{
    // Without a log or entries this succeeds and leaves run->head as it was.
    if (run == nullptr || run->path == nullptr || entries.empty()) {
        return KIVOIMG_OK;
    }
    // Reading is needed as well as appending, since iReadHead looks for the last line. A new log
    // is readable and writable by its owner only.
    const int fd = open(run->path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        vKivoErr("%s: cannot open the signing log: %s; nothing was signed into place", run->path,
                 std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    std::string head;
    const KivoExit i_ret = iAppendLocked(fd, run->path, entries, &head);
    // The close runs after a failed append too, and it releases the lock. Its own error is
    // reported only when no earlier message was given.
    if (close(fd) != 0 && i_ret == KIVOIMG_OK) {
        vKivoErr("%s: cannot close the signing log: %s", run->path, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    if (i_ret == KIVOIMG_OK) {
        run->head = head;
    }
    return i_ret;
}

// The entries are taken by value, so the caller's keep their event. The "signed" lines stay in the
// log and these follow them, because taking lines out would break the chain for whatever was
// appended since.
void vKivoLogNotPlaced(KivoLogRun *run, std::vector<KivoLogEntry> entries)
{
    for (KivoLogEntry &e : entries) {
        e.event = "not placed";
    }
    if (iKivoLogAppend(run, entries) != KIVOIMG_OK) {
        vKivoErr("%s: the log says the outputs were signed, but they were not put in place", run->path);
    }
}

KivoExit iKivoLogCheck(const char *path, KivoLogCheck *found)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        vKivoErr("%s: cannot open the signing log: %s", path, std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    *found = KivoLogCheck();
    // An empty log therefore passes with 0 lines and this value as its head, the same one
    // iReadHead gives the first append.
    found->head = KIVO_LOG_START;
    std::string line;
    while (std::getline(in, line)) {
        // getline reaches the end of the file inside a line only if that line has no line end.
        // After a complete last line the next getline reads nothing, and the loop ends without
        // coming here.
        if (in.eof()) {
            found->broken_line = found->lines + 1U;
            found->reason = "a partial line without its line end";
            return KIVOIMG_OK;
        }
        // The length is tested first so that an oversized line is never parsed. That is also the
        // one case that leaves reason empty, since a good line clears it and bCheckLine sets it
        // for the rest.
        if (line.size() > KIVO_LOG_LINE_MAX || !bCheckLine(line, found)) {
            found->broken_line = found->lines + 1U;
            if (found->reason.empty()) {
                found->reason = "longer than any line kivoimg writes";
            }
            return KIVOIMG_OK;
        }
        // Counted after the check, because bCheckLine uses the count as the number of the previous
        // line.
        found->lines++;
    }
    if (in.bad()) {
        vKivoErr("%s: cannot read the signing log", path);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// Key and digest must match in the same line, and the earliest such line wins. Lines count from 1,
// which leaves 0 free to mean none.
std::size_t uKivoLogFind(const KivoLogCheck *found, const std::string &fingerprint, const std::string &sha256)
{
    for (const KivoLogCheck::Signed &s : found->signed_lines) {
        for (const std::string &h : s.sha256) {
            if (s.fingerprint == fingerprint && h == sha256) {
                return s.line;
            }
        }
    }
    return 0U;
}
