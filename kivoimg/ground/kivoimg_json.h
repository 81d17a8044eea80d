// kivoimg's machine-readable output: one schema-1 JSON document per run.
#ifndef KIVOIMG_JSON_H
#define KIVOIMG_JSON_H

// With --json a subcommand builds one document and prints it with
// iKivoJsonPrint; a run that fails before it printed one ends with the
// error document {"schema": 1, "error": "...", "exit": N}, whose message is
// the first error line the run printed (vKivoErr keeps it). Members
// are plain values (numbers as numbers, digests and signatures as
// lower-case hex), in the order they are added; the man page lists them.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "kivoimg/ground/kivoimg_status.h"

using KivoJson = nlohmann::ordered_json;

constexpr int KIVO_JSON_SCHEMA = 1;

// A document holding only {"schema": 1, "command": command}.
KivoJson tKivoJsonDoc(const char *command);

// doc as one line of text with its line end, valid UTF-8: each byte of a
// string that is not UTF-8 (a file name) replaced by U+FFFD.
std::string sKivoJsonText(const KivoJson &doc);

// Print doc as one line on standard output. Text that is not valid UTF-8
// (a file name) has each invalid byte replaced by U+FFFD. KIVOIMG_OK, or
// KIVOIMG_ERROR after a message when standard output cannot take it.
KivoExit iKivoJsonPrint(const KivoJson &doc);

// Whether this run printed its document already.
bool bKivoJsonPrinted();

// The error document for a run that ends with exit status i_exit.
KivoJson tKivoJsonError(KivoExit i_exit);

#endif
