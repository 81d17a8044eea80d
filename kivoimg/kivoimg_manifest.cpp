// Many images in one signing run: manifest parsing and checks, the threaded intake and hashing.
#include "kivoimg/kivoimg_manifest.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "kivoimg/keys/kivoimg_keyguard.h"
#include "kivoimg/kivo_p11.h"
#include "kivoimg/kivoimg_spki.h"
#include "kivoimg/kivoimg_io.h"
#include "kivoimg/kivoimg_json.h"
#include "kivoimg/kivoimg_util.h"

namespace {

// The length is passed as a separate 3 where the list is used, so a new member needs both places
// changed.
const char *const ENTRY_MEMBERS[] = {"image", "out", "sig"};
// Open files a run needs besides its outputs: standard streams, the key,
// the token module, the directories' locks, an image being read.
constexpr rlim_t SPARE_FILES = 64U;

// The directory part of a path, "." when it has none.
std::string sDirOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // Examples: "/a.bin" gives "/", and "in/a.bin" gives "in".
    return (slash == 0U) ? "/" : path.substr(0, slash);
}

// Relative paths count from the manifest's directory, not from the working directory: with base
// "/srv/run", "a.bin" becomes "/srv/run/a.bin".
std::string sResolve(const std::string &base_dir, const std::string &path)
{
    if (path.empty() || path[0] == '/') {
        return path;
    }
    return base_dir + "/" + path;
}

// A member that must be a non-empty string.
int iTakePath(const char *manifest, const KivoJson &obj, const char *member, const std::string &where,
              std::string *value)
{
    const auto it = obj.find(member);
    if (it == obj.end()) {
        vKivoErr("%s: %s has no \"%s\"", manifest, where.c_str(), member);
        return KIVOIMG_ERROR;
    }
    if (!it->is_string() || it->get_ref<const std::string &>().empty()) {
        vKivoErr("%s: %s: \"%s\" must be a non-empty string", manifest, where.c_str(), member);
        return KIVOIMG_ERROR;
    }
    *value = it->get<std::string>();
    // JSON can carry a NUL as an escape. Such a path would be cut short wherever it is passed on
    // as a C string, so the file opened would differ from the one named.
    if (value->find('\0') != std::string::npos) {
        vKivoErr("%s: %s: \"%s\" holds a NUL character", manifest, where.c_str(), member);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// Members outside the known set are refused: a misspelt "sig" would
// otherwise be a missing one somewhere else.
int iOnlyMembers(const char *manifest, const KivoJson &obj, const char *const *names, std::size_t n,
                 const std::string &where)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool b_known = false;
        for (std::size_t i = 0U; i < n; i++) {
            b_known = b_known || it.key() == names[i];
        }
        if (!b_known) {
            vKivoErr("%s: %s: unknown member \"%s\"", manifest, where.c_str(), it.key().c_str());
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

// The index counts from 0, so messages call the first entry images[0]. Paths are resolved only
// after all three members were accepted.
int iTakeEntry(const char *manifest, const KivoJson &e, std::size_t index, const std::string &base,
               KivoManifestEntry *entry)
{
    const std::string where = "images[" + std::to_string(index) + "]";
    if (!e.is_object()) {
        vKivoErr("%s: %s must be an object with \"image\", \"out\" and \"sig\"", manifest, where.c_str());
        return KIVOIMG_ERROR;
    }
    if (iOnlyMembers(manifest, e, ENTRY_MEMBERS, 3U, where) != KIVOIMG_OK ||
        iTakePath(manifest, e, "image", where, &entry->image) != KIVOIMG_OK ||
        iTakePath(manifest, e, "out", where, &entry->out) != KIVOIMG_OK ||
        iTakePath(manifest, e, "sig", where, &entry->sig) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    entry->image = sResolve(base, entry->image);
    entry->out = sResolve(base, entry->out);
    entry->sig = sResolve(base, entry->sig);
    return KIVOIMG_OK;
}

// Checks the document's form and fills *m; whether the files exist and clash is left to
// iKivoCheckManifest. On failure *m may be partly filled.
int iTakeDocument(const char *path, const KivoJson &doc, KivoManifest *m)
{
    static const char *const TOP_MEMBERS[] = {"key", "images", "expect_fingerprint"};
    if (!doc.is_object()) {
        vKivoErr("%s: a manifest is one JSON object with \"key\" and \"images\"", path);
        return KIVOIMG_ERROR;
    }
    if (iOnlyMembers(path, doc, TOP_MEMBERS, 3U, "the manifest") != KIVOIMG_OK ||
        iTakePath(path, doc, "key", "the manifest", &m->key) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    if (doc.contains("expect_fingerprint") &&
        iTakePath(path, doc, "expect_fingerprint", "the manifest", &m->expect_fp) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // The parsed bytes are dropped at the end of this function. The call is made for its verdict,
    // so that a malformed fingerprint is refused before any image is read, while the text stays in
    // m->expect_fp.
    std::uint8_t fp[KIVO_FINGERPRINT_BYTES];
    if (!m->expect_fp.empty() && iKivoExpectedFingerprint(path, m->expect_fp.c_str(), fp) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::string base = sDirOf(path);
    // A token URI is not a path, and putting a directory in front would spoil it.
    if (!bKivoP11IsUri(m->key.c_str())) {
        m->key = sResolve(base, m->key);
    }
    const auto images = doc.find("images");
    if (images == doc.end() || !images->is_array() || images->empty()) {
        vKivoErr("%s: \"images\" must be a non-empty array", path);
        return KIVOIMG_ERROR;
    }
    // The limit is checked before the resize, so an overlong list does not get its entries
    // allocated.
    if (images->size() > KIVO_MANIFEST_MAX_IMAGES) {
        vKivoErr("%s: lists %zu images; at most %zu in one run", path, images->size(), KIVO_MANIFEST_MAX_IMAGES);
        return KIVOIMG_ERROR;
    }
    m->images.resize(images->size());
    for (std::size_t i = 0U; i < images->size(); i++) {
        if (iTakeEntry(path, (*images)[i], i, base, &m->images[i]) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

// A name for the file an output will be: its directory resolved, so that
// two spellings of one place compare equal. Empty (after a message) when
// the directory is missing.
std::string sOutputPlace(const std::string &path)
{
    // Only the directory is resolved, because the output itself need not exist yet and realpath
    // would fail on it.
    const std::string dir = sDirOf(path);
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr) {
        vKivoErr("%s: cannot use the output's directory %s: %s", path.c_str(), dir.c_str(), std::strerror(errno));
        return "";
    }
    // If "../out" resolves to "/srv/out", "../out/a.sig" becomes "/srv/out/a.sig". In the root
    // directory the result starts with two slashes, but it does so for each spelling, so comparing
    // still works. A symbolic link in the last part is not followed here; bFileId covers that
    // case.
    const std::size_t slash = path.rfind('/');
    return std::string(real) + "/" + ((slash == std::string::npos) ? path : path.substr(slash + 1U));
}

using FileId = std::pair<dev_t, ino_t>;

// stat follows links, so a symbolic or hard link has the same identity as the file it leads to.
// False is the normal answer for an output that does not exist yet.
bool bFileId(const std::string &path, FileId *id)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    *id = FileId(st.st_dev, st.st_ino);
    return true;
}

// The inputs of the run, by place and by file, with their names for messages.
struct Inputs {
    // Each map catches what the other cannot: the place finds a name even when no file is there,
    // and the identity finds one file under two different names.
    std::map<std::string, std::string> by_place;
    std::map<FileId, std::string> by_id;
};

// The manifest and a key held in a file count as inputs too, so that no output can replace them.
// Each image must also be a readable regular file, which stops a bad run before any hashing.
int iCollectInputs(const KivoManifest *m, Inputs *in)
{
    std::vector<std::string> names = {m->path};
    if (!bKivoP11IsUri(m->key.c_str())) {
        names.push_back(m->key);
    }
    for (const KivoManifestEntry &e : m->images) {
        std::uint64_t size = 0U;
        if (iCheckInputFile(e.image.c_str(), "an image", &size) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
        names.push_back(e.image);
    }
    for (const std::string &name : names) {
        FileId id;
        if (bFileId(name, &id)) {
            // emplace keeps the first name, so an image listed twice is accepted and messages show
            // its first spelling.
            in->by_id.emplace(id, name);
        }
        const std::string place = sOutputPlace(name);
        if (!place.empty()) {
            in->by_place.emplace(place, name);
        }
    }
    return KIVOIMG_OK;
}

// One output against the inputs and the outputs before it.
int iCheckOneOutput(const std::string &out, const Inputs &in, std::map<std::string, std::string> *outs,
                    std::map<FileId, std::string> *out_ids)
{
    // An output passes only if neither its place nor its existing file is known from the inputs or
    // from earlier outputs. It is then recorded in outs and out_ids, which is how later outputs
    // are compared with it.
    const std::string place = sOutputPlace(out);
    if (place.empty()) {
        return KIVOIMG_ERROR;
    }
    FileId id;
    const bool b_exists = bFileId(out, &id);
    const auto in_place = in.by_place.find(place);
    // id means something only when the file exists; otherwise the lookup is skipped and counts as
    // not found.
    const auto in_id = b_exists ? in.by_id.find(id) : in.by_id.end();
    if (in_place != in.by_place.end() || in_id != in.by_id.end()) {
        const std::string &input = (in_place != in.by_place.end()) ? in_place->second : in_id->second;
        vKivoErr("%s: is also an input (%s); choose another output name", out.c_str(), input.c_str());
        return KIVOIMG_ERROR;
    }
    // emplace reports false for a key already present, so check and record are one step. With out
    // "a" and sig "./a", both have the same place and the second is refused.
    if (!outs->emplace(place, out).second || (b_exists && !out_ids->emplace(id, out).second)) {
        vKivoErr("%s: named for two outputs; choose another name", out.c_str());
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// One worker: takes the next image until none is left or one failed.
void vHashWorker(const KivoManifest *m, std::vector<KivoHashedImg> *out, std::atomic<std::size_t> *next,
                 std::atomic<bool> *failed)
{
    for (;;) {
        // The atomic counter hands out each index once, so each result slot has a single writer
        // and needs no lock. Every worker draws one index past the end before it stops: 5 images
        // and 2 workers leave the counter at 7.
        const std::size_t i = next->fetch_add(1U);
        if (i >= m->images.size()) {
            return;
        }
        KivoHashedImg &h = (*out)[i];
        if (iKivoLoadImg(m->images[i].image.c_str(), &h.img) != KIVOIMG_OK) {
            // The failure is only noted and the loop goes on with the next index; iKivoHashImages
            // judges the flag at the end.
            failed->store(true);
            continue;
        }
        if (iKivoHashPadded(h.img.buf, h.img.img_sz, h.img.zeros, h.digest) != 0) {
            vKivoErr("%s: cannot hash the padded image", m->images[i].image.c_str());
            // The image's buffer stays in its slot here, and vKivoFreeHashed releases it with the
            // others.
            failed->store(true);
        }
    }
}

}  // namespace

// Reads and parses the manifest, then leaves its content to iTakeDocument. The path is kept
// because the manifest itself is later treated as an input.
int iKivoReadManifest(const char *path, KivoManifest *m)
{
    m->path = path;
    m->key.clear();
    m->images.clear();
    std::vector<std::uint8_t> text;
    if (iReadWholeFile(path, "a manifest", KIVO_MANIFEST_MAX_BYTES, false, &text) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoJson doc;
    // The parser reports bad text by throwing; the exception is turned into a message and a return
    // code here.
    try {
        doc = KivoJson::parse(text.begin(), text.end());
    } catch (const KivoJson::exception &e) {
        vKivoErr("%s: not valid JSON: %s", path, e.what());
        return KIVOIMG_ERROR;
    }
    return iTakeDocument(path, doc, m);
}

// The inputs of the whole run are collected before the first output is checked, so an output of
// the first entry that names the image of the last one is found. One pair of maps serves out and
// sig of all entries.
int iKivoCheckManifest(const KivoManifest *m)
{
    Inputs in;
    if (iCollectInputs(m, &in) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    std::map<std::string, std::string> outs;
    std::map<FileId, std::string> out_ids;
    for (const KivoManifestEntry &e : m->images) {
        if (iCheckOneOutput(e.out, in, &outs, &out_ids) != KIVOIMG_OK ||
            iCheckOneOutput(e.sig, in, &outs, &out_ids) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
    }
    return KIVOIMG_OK;
}

// On success (*out)[i] belongs to m->images[i], whichever thread did the work; on failure *out is
// empty.
int iKivoHashImages(const KivoManifest *m, unsigned n_jobs, std::vector<KivoHashedImg> *out)
{
    const std::size_t n = m->images.size();
    // All slots are made before a thread starts, since growing the vector later would move them
    // under the workers. Fresh values also let the cleanup run over slots that were never filled.
    out->assign(n, KivoHashedImg{});
    std::atomic<std::size_t> next(0U);
    std::atomic<bool> failed(false);
    // At least one job and no more threads than images: 0 jobs count as 1, and 8 jobs for 3 images
    // give 3.
    const std::size_t n_threads = std::min<std::size_t>(std::max(n_jobs, 1U), n);
    std::vector<std::thread> workers;
    // Counting starts at 1 because the calling thread is a worker itself.
    for (std::size_t t = 1U; t < n_threads; t++) {
        workers.emplace_back(vHashWorker, m, out, &next, &failed);
    }
    vHashWorker(m, out, &next, &failed);
    // The workers use next and failed, which live in this function, so all must have ended before
    // it returns; the flag is final only then.
    for (std::thread &w : workers) {
        w.join();
    }
    if (failed.load()) {
        // Images that failed or were never reached hold no buffer.
        vKivoFreeHashed(out);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

void vKivoFreeHashed(std::vector<KivoHashedImg> *hashed)
{
    for (KivoHashedImg &h : *hashed) {
        vKivoFreeImg(&h.img);
    }
    // Emptying the list makes a second call do nothing, so no image is released twice.
    hashed->clear();
}

// Raises the soft limit on open files when the run needs more. 100 outputs want 164, which a limit
// of 1024 already covers; 1200 want 1264, so 1024 would be raised. The new limit holds for the
// whole process.
int iKivoRoomForOutputs(std::size_t n_outputs)
{
    const rlim_t want = static_cast<rlim_t>(n_outputs) + SPARE_FILES;
    rlimit lim;
    // A limit that cannot be read does not stop the run.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) {
        return KIVOIMG_OK;
    }
    // An ordinary process may raise its soft limit only up to the hard one, so a larger need is
    // refused here with both numbers.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
        vKivoErr("the manifest's %zu outputs need %llu open files; the limit is %llu (ulimit -Hn)", n_outputs,
                 static_cast<unsigned long long>(want), static_cast<unsigned long long>(lim.rlim_max));
        return KIVOIMG_ERROR;
    }
    lim.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        vKivoErr("the manifest's %zu outputs need %llu open files: %s", n_outputs,
                 static_cast<unsigned long long>(want), std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

unsigned uKivoDefaultJobs()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown; one job always works.
    if (n < 1) {
        return 1U;
    }
    // The comparison is made as long, before the cast, so a huge count cannot wrap to a small one.
    return (n > static_cast<long>(KIVO_MANIFEST_MAX_JOBS)) ? KIVO_MANIFEST_MAX_JOBS : static_cast<unsigned>(n);
}

// *jobs is written only when the text is accepted, so a refused value leaves the caller's setting
// alone.
bool bKivoParseJobs(const char *text, unsigned *jobs)
{
    std::uint64_t v = 0U;
    if (!bKivoParseWhole(text, KIVO_MANIFEST_MAX_JOBS, &v)) {
        return false;
    }
    *jobs = static_cast<unsigned>(v);
    return true;
}
