// A subcommand's result described once: each item a member of the JSON
// document and the text that shows it to people, so that the two
// renderings cannot drift apart.
#ifndef KIVOIMG_RESULT_H
#define KIVOIMG_RESULT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "kivoimg/ground/kivoimg_json.h"
#include "kivoimg/ground/kivoimg_status.h"

// One item: member empty merges value's members into the document (several
// members that one line shows); text is whole lines, empty for a member the
// document alone carries.
struct KivoResultItem {
    std::string member;
    KivoJson value;
    std::string text;
};
using KivoResult = std::vector<KivoResultItem>;

// The text of every item, in order.
std::string sResultText(const KivoResult &r);
// The document's members of every item, in order, added to doc.
void vResultMembers(const KivoResult &r, KivoJson *doc);
// The result printed: as the document doc with the members added (--json),
// else as text (to text_to: standard error where the run's output is
// standard output). KIVOIMG_OK, or the printing's failure.
KivoExit iPrintResult(const KivoResult &r, bool json, KivoJson doc, std::FILE *text_to = stdout);

// The text of the items after the first *shown, printed to text_to; *shown
// becomes r's size. For a run whose messages come between its lines: what
// was found so far is shown before the next step may report a fault.
void vPrintNewText(const KivoResult &r, std::size_t *shown, std::FILE *text_to = stdout);

#endif
