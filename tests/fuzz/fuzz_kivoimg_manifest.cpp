// kivoimg's manifest reader and JSON writer on arbitrary bytes: a manifest it
// accepts names a key and 1 to KIVO_MANIFEST_MAX_IMAGES images, each with
// three non-empty paths; and any bytes put into a document come out as text
// that parses again (valid UTF-8, whatever the bytes were).

#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/sign/kivoimg_manifest.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

void vCheckManifest(const KivoManifest &m)
{
    if (m.key.empty() || m.images.empty() || m.images.size() > KIVO_MANIFEST_MAX_IMAGES) {
        std::abort();
    }
    for (const KivoManifestEntry &e : m.images) {
        if (e.image.empty() || e.out.empty() || e.sig.empty()) {
            std::abort();
        }
    }
}

// The bytes as a file name in a document: its text must parse back.
void vCheckDocument(const std::uint8_t *data, std::size_t size)
{
    KivoJson doc = tKivoJsonDoc("fuzz");
    doc["file"] = std::string(reinterpret_cast<const char *>(data), size);
    const std::string text = sKivoJsonText(doc);
    try {
        const KivoJson back = KivoJson::parse(text);
        if (back["schema"] != KIVO_JSON_SCHEMA || !back["file"].is_string()) {
            std::abort();
        }
    } catch (const KivoJson::exception &) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kf::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    vCheckDocument(data, size);
    const std::string &path = kf::scratch_path("manifest");
    if (!kf::write_scratch(path, data, size)) {
        return 0;
    }
    KivoManifest m;
    if (iKivoReadManifest(path.c_str(), &m) == KIVOIMG_OK) {
        vCheckManifest(m);
    }
    std::remove(path.c_str());
    return 0;
}
