// kivoimg's JSON documents: the schema member, the error document, printing.
#include "kivoimg/ground/kivoimg_json.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kivoimg/ground/kivoimg_util.h"

namespace {

// Set by iKivoJsonPrint and never cleared, so the answer of bKivoJsonPrinted holds for the rest of
// the run.
bool g_printed = false;

// When nothing said why (a failure that only a peer's message described).
const char *const NO_MESSAGE = "failed; see the messages on standard error";

}  // namespace

KivoJson tKivoJsonDoc(const char *command)
{
    KivoJson doc;
    doc["schema"] = KIVO_JSON_SCHEMA;
    doc["command"] = command;
    return doc;
}

std::string sKivoJsonText(const KivoJson &doc)
{
    // Indent -1 keeps the document on one line. The replace handler matters: the library's default
    // one throws on a string that is not UTF-8.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

KivoExit iKivoJsonPrint(const KivoJson &doc)
{
    // Set before the write, so a document cut short by a failed write counts as printed too.
    g_printed = true;
    const std::string text = sKivoJsonText(doc);
    // The flush is part of the check: fwrite may only fill the buffer, and a full disk then shows
    // up here.
    if (std::fwrite(text.data(), 1U, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        vKivoErr("cannot write the JSON document to standard output: %s", std::strerror(errno));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

bool bKivoJsonPrinted()
{
    return g_printed;
}

KivoJson tKivoJsonError(KivoExit i_exit)
{
    KivoJson doc;
    doc["schema"] = KIVO_JSON_SCHEMA;
    // Empty also when the run printed nothing but warnings, since vKivoErr does not keep those;
    // NO_MESSAGE then stands in.
    const std::string first = sKivoFirstError();
    doc["error"] = first.empty() ? NO_MESSAGE : first;
    doc["exit"] = iExitNumber(i_exit);
    return doc;
}
