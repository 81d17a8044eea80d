// Many images in one signing run: manifest parsing and checks, the threaded intake and hashing.
#include "kivoimg/sign/kivoimg_manifest.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "kivoimg/keys/kivoimg_keyguard.h"
#include "kivoimg/sign/kivo_p11.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

// Reads a JSON manifest of images to sign, checks its names and prepares the limits for the run.
// iKivoReadManifest loads and parses the text, refuses members given twice, and passes the
// document to iTakeDocument, which fills the KivoManifest with names resolved against the
// manifest's directory. iKivoCheckManifest then needs that filled manifest, as it tests the
// inputs, the output directories and clashes among the names. The helpers at the end choose the
// number of jobs and raise the open file limit. Faults are reported with a message where they are
// found, and the first one ends the reading or checking.
const char *const ENTRY_MEMBERS[] = {"image", "out", "sig"};
// Open files a run needs besides its outputs: standard streams, the key,
// the token module, the directories' locks, an image being read.
constexpr rlim_t SPARE_FILES = 64U;

// The directory part of a path, "." when it has none.
std::string sDirOf(const std::string &path)
{
    // "a/m.json" gives "a" and "m.json" gives ".". "/m.json" must give "/", as the part before its
    // slash is empty.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return (slash == 0U) ? "/" : path.substr(0, slash);
}

// Names count from the manifest's directory, not from where the program was started: "fw.bin" in
// "rel/m.json" becomes "rel/fw.bin".
std::string sResolve(const std::string &base_dir, const std::string &path)
{
    // A manifest in the working directory: its names as written, not ./name.
    if (path.empty() || path[0] == '/' || base_dir == ".") {
        return path;
    }
    return base_dir + "/" + path;
}

// A member that must be a non-empty string.
KivoExit iTakePath(const char *manifest, const KivoJson &obj, const char *member, const std::string &where,
                   std::string *value)
{
    const auto it = obj.find(member);
    if (it == obj.end()) {
        vKivoErr("%s: %s has no \"%s\"", manifest, where.c_str(), member);
        return KIVOIMG_ERROR;
    }
    // The kind is tested first, as get_ref throws when the value is not a string.
    if (!it->is_string() || it->get_ref<const std::string &>().empty()) {
        vKivoErr("%s: %s: \"%s\" must be a non-empty string", manifest, where.c_str(), member);
        return KIVOIMG_ERROR;
    }
    *value = it->get<std::string>();
    // JSON can carry a NUL as an escape, but the names are later passed on as C strings, which end
    // at it. The file used would then not be the one written in the manifest.
    if (value->find('\0') != std::string::npos) {
        vKivoErr("%s: %s: \"%s\" holds a NUL character", manifest, where.c_str(), member);
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// Members outside the known set are refused: a misspelt "sig" would
// otherwise be a missing one somewhere else.
KivoExit iOnlyMembers(const char *manifest, const KivoJson &obj, const char *const *names, std::size_t n,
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

KivoExit iTakeEntry(const char *manifest, const KivoJson &e, std::size_t index, const std::string &base,
                    KivoManifestEntry *entry)
{
    const std::string where = "images[" + std::to_string(index) + "]";
    if (!e.is_object()) {
        vKivoErr("%s: %s must be an object with \"image\", \"out\" and \"sig\"", manifest, where.c_str());
        return KIVOIMG_ERROR;
    }
    // Unknown members are looked for first, so a misspelt name is reported by its spelling and not
    // as a missing member. The count must follow ENTRY_MEMBERS when a member is added.
    if (iOnlyMembers(manifest, e, ENTRY_MEMBERS, 3U, where) != KIVOIMG_OK ||
        iTakePath(manifest, e, "image", where, &entry->image) != KIVOIMG_OK ||
        iTakePath(manifest, e, "out", where, &entry->out) != KIVOIMG_OK ||
        iTakePath(manifest, e, "sig", where, &entry->sig) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // Resolved only after the three names have been taken and found non-empty.
    entry->image = sResolve(base, entry->image);
    entry->out = sResolve(base, entry->out);
    entry->sig = sResolve(base, entry->sig);
    return KIVOIMG_OK;
}

KivoExit iTakeDocument(const char *path, const KivoJson &doc, KivoManifest *m)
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
    // The decoded bytes are not used further: this only makes a malformed fingerprint fail while
    // the manifest is being read. The text itself stays in expect_fp.
    std::uint8_t fp[KIVO_FINGERPRINT_BYTES];
    if (!m->expect_fp.empty() && iKivoExpectedFingerprint(path, m->expect_fp.c_str(), fp) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::string base = sDirOf(path);
    // A token URI is not a path, and a directory put in front would spoil it.
    if (!bKivoP11IsUri(m->key.c_str())) {
        m->key = sResolve(base, m->key);
    }
    const auto images = doc.find("images");
    if (images == doc.end() || !images->is_array() || images->empty()) {
        vKivoErr("%s: \"images\" must be a non-empty array", path);
        return KIVOIMG_ERROR;
    }
    // Checked before the resize, so the limit also bounds what is allocated for the entries.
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

// An output's directory must be there before anything is read or signed.
KivoExit iCheckOutputDir(const std::string &path)
{
    const std::string dir = sDirOf(path);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        vKivoErr("%s: cannot use the output's directory %s: %s", path.c_str(), dir.c_str(), std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

// A parse callback that notes in *twice the first member given twice in
// one object, at any depth: JSON keeps only one of them, and which one
// would decide the key or the output.
KivoJson::parser_callback_t tTwiceFinder(std::string *twice)
{
    // A stack with one set of names for each object still open. It is shared because the parser
    // takes the callback as a copyable function, and its copies must see the same stack. The
    // string behind twice must outlive the parse.
    auto seen = std::make_shared<std::vector<std::set<std::string>>>();
    return [seen, twice](int, KivoJson::parse_event_t event, KivoJson &parsed) {
        if (event == KivoJson::parse_event_t::object_start) {
            seen->emplace_back();
        } else if (event == KivoJson::parse_event_t::object_end && !seen->empty()) {
            seen->pop_back();
        } else if (event == KivoJson::parse_event_t::key && !seen->empty()) {
            const std::string name = parsed.get<std::string>();
            // insert reports false for a name already in the innermost object. Two entries of
            // "images" may both have "image", since each has its own set, but a second "image" in
            // one entry is noted. Later repeats do not replace the first one noted.
            if (!seen->back().insert(name).second && twice->empty()) {
                *twice = name;
            }
        }
        // True keeps the value; false would make the parser drop it from the document.
        return true;
    };
}

}  // namespace

KivoExit iKivoReadManifest(const char *path, KivoManifest *m)
{
    m->path = path;
    m->key.clear();
    m->images.clear();
    std::vector<std::uint8_t> text;
    if (iReadWholeFile(path, "a manifest", KIVO_MANIFEST_MAX_BYTES, false, &text) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    KivoJson doc;
    std::string twice;
    // The parser throws on malformed text, and the handler turns that into the same message and
    // result as other faults.
    try {
        doc = KivoJson::parse(text.begin(), text.end(), tTwiceFinder(&twice));
    } catch (const KivoJson::exception &e) {
        vKivoErr("%s: not valid JSON: %s", path, e.what());
        return KIVOIMG_ERROR;
    }
    // Must come before iTakeDocument, because doc no longer shows that a member was repeated.
    if (!twice.empty()) {
        vKivoErr("%s: the member \"%s\" is given twice in one object; give each member once", path, twice.c_str());
        return KIVOIMG_ERROR;
    }
    return iTakeDocument(path, doc, m);
}

KivoExit iKivoCheckManifest(const KivoManifest *m, const char *const *run_ins, std::size_t n_run_ins)
{
    // Collects the run's own inputs, the manifest, a key that is a file, and the images, so that
    // one call at the end can compare them with the outputs of all entries. A clash between two
    // different entries is found that way too.
    std::vector<const char *> ins(run_ins, run_ins + n_run_ins);
    ins.push_back(m->path.c_str());
    if (!bKivoP11IsUri(m->key.c_str())) {
        ins.push_back(m->key.c_str());
    }
    std::vector<const char *> outs;
    for (const KivoManifestEntry &e : m->images) {
        // The size is only what the call requires; it is not used here.
        std::uint64_t size = 0U;
        if (iCheckInputFile(e.image.c_str(), "an image", &size) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
        ins.push_back(e.image.c_str());
    }
    for (const KivoManifestEntry &e : m->images) {
        // The loop goes over pointers so that no string is copied: outs keeps the c_str() of the
        // strings inside m, which must stay unchanged until iKivoCheckOutputs returns.
        for (const std::string *out : {&e.out, &e.sig}) {
            if (iCheckOutputDir(*out) != KIVOIMG_OK) {
                return KIVOIMG_ERROR;
            }
            outs.push_back(out->c_str());
        }
    }
    return iKivoCheckOutputs(outs.data(), outs.size(), ins.data(), ins.size());
}

KivoExit iKivoRaiseOpenFileLimit(std::size_t n_outputs)
{
    // For 200 outputs this is 264. With a soft limit of 256 and a hard limit of 4096, the soft
    // limit is then raised to 264.
    const rlim_t want = static_cast<rlim_t>(n_outputs) + SPARE_FILES;
    rlimit lim;
    // A limit that cannot be read does not stop the run. Infinity is tested apart because it is a
    // marker and not a count.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) {
        return KIVOIMG_OK;
    }
    // A process without privileges cannot go above its hard limit, so this gives a message that
    // names the limit before setrlimit is tried.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
        vKivoErr("the manifest's %zu outputs need %llu open files; the limit is %llu (ulimit -Hn)", n_outputs,
                 static_cast<unsigned long long>(want), static_cast<unsigned long long>(lim.rlim_max));
        return KIVOIMG_ERROR;
    }
    // Only the soft limit changes; the hard one goes back as it was read.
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
    // sysconf gives -1 when it cannot tell, and one job still works then.
    if (n < 1) {
        return 1U;
    }
    return (n > static_cast<long>(KIVO_MANIFEST_MAX_JOBS)) ? KIVO_MANIFEST_MAX_JOBS : static_cast<unsigned>(n);
}

bool bKivoParseJobs(const char *text, unsigned *jobs)
{
    std::uint64_t v = 0U;
    // The maximum is passed to the parser, so the narrowing to unsigned below loses nothing. When
    // text is refused, *jobs keeps its old value.
    if (!bKivoParseWhole(text, KIVO_MANIFEST_MAX_JOBS, &v)) {
        return false;
    }
    *jobs = static_cast<unsigned>(v);
    return true;
}
