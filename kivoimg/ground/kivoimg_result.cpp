// The one renderer of results: text or the JSON document.

#include "kivoimg/ground/kivoimg_result.h"

#include <cstdio>

#include "kivoimg/ground/kivoimg_util.h"

std::string sResultText(const KivoResult &r)
{
    std::string text;
    for (const KivoResultItem &item : r) {
        text += item.text;
    }
    return text;
}

void vResultMembers(const KivoResult &r, KivoJson *doc)
{
    for (const KivoResultItem &item : r) {
        if (item.member.empty()) {
            // With no member name, value must be a JSON object, as update throws on other types; a
            // member that doc already has is overwritten.
            doc->update(item.value);
        } else {
            (*doc)[item.member] = item.value;
        }
    }
}

KivoExit iPrintResult(const KivoResult &r, bool json, KivoJson doc, std::FILE *text_to)
{
    if (json) {
        // doc came by value, so the members go into this function's own copy.
        vResultMembers(r, &doc);
        return iKivoJsonPrint(doc);
    }
    const std::string text = sResultText(r);
    (void)std::fwrite(text.data(), 1U, text.size(), text_to);
    return KIVOIMG_OK;
}

void vPrintNewText(const KivoResult &r, std::size_t *shown, std::FILE *text_to)
{
    // With *shown 2 and five items, items 2 to 4 are printed and *shown becomes 5; a second call
    // prints nothing until r grows. Items already shown must keep their places.
    for (std::size_t i = *shown; i < r.size(); i++) {
        (void)std::fwrite(r[i].text.data(), 1U, r[i].text.size(), text_to);
    }
    *shown = r.size();
}
