// "Did you mean": the name closest to one the user mistyped.
#ifndef KIVOIMG_SUGGEST_H
#define KIVOIMG_SUGGEST_H

#include <cstddef>
#include <string>

// Edits (a letter inserted, removed or replaced) that a suggestion may be
// away from what was typed; more, and it would be a guess.
constexpr std::size_t KIVO_SUGGEST_MAX_EDITS = 3U;

// The edit distance between a and b (Levenshtein).
std::size_t uKivoEditDistance(const std::string &a, const std::string &b);

// The candidate closest to word, at most KIVO_SUGGEST_MAX_EDITS away and
// not word itself (the first of equals); null when there is none.
const char *pKivoClosest(const std::string &word, const char *const *candidates, std::size_t n);

#endif
