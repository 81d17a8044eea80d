// The companion's ground room: the "did you mean" suggestion, the signal clean-up.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "kivoimg/ground/kivoimg_signals.h"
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

// The clean-ups write their letter to this pipe, in the order they run.
int g_trace_fd = -1;
void vTraceA(int) { (void)!write(g_trace_fd, "A", 1U); }
void vTraceB(int) { (void)!write(g_trace_fd, "B", 1U); }
void vTraceC(int) { (void)!write(g_trace_fd, "C", 1U); }
const int TRACE_SIGNALS[] = {SIGTERM, SIGUSR1};

// In a child: A, B and C caught in turn, C given back, then SIGTERM. What
// ran, in order, and how the child ended.
std::string sNestedRun(int *status)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        g_trace_fd = fds[1];
        static KivoSignalCleanup a = {TRACE_SIGNALS, 2U, vTraceA, nullptr, {}, {}, {}};
        static KivoSignalCleanup b = {TRACE_SIGNALS, 1U, vTraceB, nullptr, {}, {}, {}};
        static KivoSignalCleanup c = {TRACE_SIGNALS, 2U, vTraceC, nullptr, {}, {}, {}};
        vKivoCatchSignals(&a);
        vKivoCatchSignals(&b);
        vKivoCatchSignals(&c);
        vKivoGiveBackSignals(&c);
        (void)raise(SIGTERM);
        _exit(0);
    }
    close(fds[1]);
    std::string trace;
    char ch = 0;
    while (read(fds[0], &ch, 1U) == 1) {
        trace += ch;
    }
    close(fds[0]);
    waitpid(pid, status, 0);
    return trace;
}

TEST(KivoGround, SignalCleanUpsRunLastCaughtFirstAndTheSignalStillEndsTheRun)
{
    int status = 0;
    EXPECT_EQ(sNestedRun(&status), "BA");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
