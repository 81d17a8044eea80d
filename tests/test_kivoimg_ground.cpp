// The companion's ground room: the "did you mean" suggestion.

#include <gtest/gtest.h>

#include <string>

#include "kivoimg/ground/kivoimg_suggest.h"

namespace {

TEST(KivoGround, EditDistanceCountsInsertionsRemovalsAndReplacements)
{
    struct Case {
        const char *a;
        const char *b;
        std::size_t edits;
    };
    const Case cases[] = {
        {"", "", 0U},        {"sign", "sign", 0U}, {"sing", "sign", 2U},     {"sgn", "sign", 1U},
        {"signs", "sign", 1U}, {"", "info", 4U},   {"kitten", "sitting", 3U}, {"verfiy", "verify", 2U},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(uKivoEditDistance(c.a, c.b), c.edits) << c.a << " / " << c.b;
        EXPECT_EQ(uKivoEditDistance(c.b, c.a), c.edits) << c.b << " / " << c.a;
    }
}

TEST(KivoGround, ClosestNameWithinThreeEditsAndNeverTheWordItself)
{
    const char *const names[] = {"sign", "verify", "info", "keygen", "key-config"};
    struct Case {
        const char *word;
        const char *want;   // null: no suggestion
    };
    const Case cases[] = {
        {"sing", "sign"}, {"verfy", "verify"}, {"keygne", "keygen"}, {"keyconfig", "key-config"},
        {"sign", nullptr}, {"frobnicate", nullptr}, {"", nullptr},
    };
    for (const Case &c : cases) {
        const char *got = pKivoClosest(c.word, names, sizeof names / sizeof names[0]);
        EXPECT_EQ(got == nullptr ? std::string("(none)") : std::string(got),
                  c.want == nullptr ? std::string("(none)") : std::string(c.want))
            << c.word;
    }
}

}  // namespace
