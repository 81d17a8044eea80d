// Edit distance over one row of the table at a time: names are short.

#include "kivoimg/ground/kivoimg_suggest.h"

#include <algorithm>
#include <vector>

std::size_t uKivoEditDistance(const std::string &a, const std::string &b)
{
    // After pass i, row[j] is the distance from a's first i letters to b's first j. It starts at i
    // = 0, where j insertions are needed.
    std::vector<std::size_t> row(b.size() + 1U);
    for (std::size_t j = 0U; j <= b.size(); j++) {
        row[j] = j;
    }
    for (std::size_t i = 1U; i <= a.size(); i++) {
        // Keeps the previous row's value at j - 1, which the inner loop has overwritten by the
        // time it is needed.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1U; j <= b.size(); j++) {
            const std::size_t up = row[j];
            const std::size_t replace = diag + ((a[i - 1U] == b[j - 1U]) ? 0U : 1U);
            // In order: a letter of a removed, a letter of b inserted, or one replaced (free when
            // both are equal).
            row[j] = std::min({up + 1U, row[j - 1U] + 1U, replace});
            diag = up;
        }
    }
    return row[b.size()];
}

const char *pKivoClosest(const std::string &word, const char *const *candidates, std::size_t n)
{
    const char *best = nullptr;
    // Starting one past the limit lets a single comparison do both jobs: 3 edits pass, 4 do not,
    // and a later candidate with equal edits never displaces an earlier one.
    std::size_t best_edits = KIVO_SUGGEST_MAX_EDITS + 1U;
    for (std::size_t i = 0U; i < n; i++) {
        const std::size_t edits = uKivoEditDistance(word, candidates[i]);
        if (edits > 0U && edits < best_edits) {
            best = candidates[i];
            best_edits = edits;
        }
    }
    return best;
}
