// The hung-TWS probe's rule at the instants each case names: no clock, no
// socket. The connection's wiring of it (its timer, the reader's counts) is
// checked against the simulator in link_test and supervisor_test.
#include "ibkr/hang_probe.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tapewell::ibkr {
namespace {

using namespace std::chrono_literals;
using Clock = HangProbe::Clock;

const Clock::time_point kT0 = Clock::time_point() + 1000h;
const ProbeTimes kDefault{};  // 5 s, 5 s, 30 s: what a session uses

// What the probe said over a run of checks one check period apart, as
// "<ms since start> <what>" lines: "1000 ask", "6000 not responding",
// "30000 close". `heard(t)`: whether TWS was heard in the period ending at t;
// `answer_after`: TWS answers each time request this long after it, or never.
std::vector<std::string> run(ProbeTimes times, Clock::duration length,
                             const std::function<bool(Clock::duration)>& heard,
                             std::optional<Clock::duration> answer_after = std::nullopt) {
    HangProbe probe(times, kT0);
    std::vector<std::string> said;
    Clock::time_point answer_at{};
    bool awaiting_answer = false;
    bool was_not_responding = false;
    const auto ms = [](Clock::duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    for (auto t = probe.check_period(); t <= length; t += probe.check_period()) {
        const Clock::time_point now = kT0 + t;
        bool heard_now = heard(t);
        if (awaiting_answer && answer_at <= now) {
            EXPECT_EQ(probe.answered(answer_at), answer_after);
            awaiting_answer = false;
            heard_now = true;  // the answer is a read
        }
        const HangProbe::Verdict v = probe.check(now, heard_now);
        if (v.close) {
            said.push_back(ms(t) + " close");
            break;
        }
        if (v.not_responding && !was_not_responding) said.push_back(ms(t) + " not responding");
        was_not_responding = v.not_responding;
        if (v.send_time_request) {
            said.push_back(ms(t) + " ask");
            if (answer_after) {
                answer_at = now + *answer_after;
                awaiting_answer = true;
            }
        }
    }
    return said;
}

std::vector<std::string> asks_every_5_s_until(int last) {
    std::vector<std::string> out;
    for (int s = 1; s <= last; s += 5) out.push_back(std::to_string(s * 1000) + " ask");
    return out;
}

TEST(HangProbe, ATwsThatSaysNothingIsNotRespondingAfterOneUnansweredRequestThenClosed) {
    const auto never = [](Clock::duration) { return false; };
    EXPECT_EQ(run(kDefault, 60s, never),
              (std::vector<std::string>{"1000 ask", "6000 not responding", "30000 close"}));
}

TEST(HangProbe, QuietButAnsweringOrHeldUpByTheConsumerIsNeverTakenForHung) {
    const auto never = [](Clock::duration) { return false; };
    const auto always = [](Clock::duration) { return true; };
    // A quiet symbol: nothing but the answers, 100 ms after each request.
    EXPECT_EQ(run(kDefault, 120s, never, 100ms), asks_every_5_s_until(120));
    // Reads all the time (or a reader held up by a slow consumer, which the
    // connection reports as heard), and no answer: asked again, never marked.
    EXPECT_EQ(run(kDefault, 120s, always), asks_every_5_s_until(120));
}

TEST(HangProbe, AMessageAfterTheSilenceHealsItAndTheNextRequestGoesOut) {
    // Silent for the first 10 s, then a message every check.
    const auto after_10_s = [](Clock::duration t) { return t > 10s; };
    EXPECT_EQ(
        run(kDefault, 20s, after_10_s),
        (std::vector<std::string>{"1000 ask", "6000 not responding", "11000 ask", "16000 ask"}));
}

TEST(HangProbe, PeriodRoundTripAndLimitText) {
    EXPECT_EQ(HangProbe(kDefault, kT0).check_period(), 1s);
    EXPECT_EQ(HangProbe(ProbeTimes{10ms, 20ms, 200ms}, kT0).check_period(), 2ms);
    EXPECT_EQ(HangProbe(ProbeTimes{1ms, 1ms, 1ms}, kT0).check_period(), 1ms);
    EXPECT_EQ(HangProbe(kDefault, kT0).silence_limit_text(), "30 s");
    EXPECT_EQ(HangProbe(ProbeTimes{20ms, 60ms, 600ms}, kT0).silence_limit_text(), "600 ms");

    HangProbe probe(kDefault, kT0);
    EXPECT_EQ(probe.answered(kT0), std::nullopt);  // nothing was asked
    ASSERT_TRUE(probe.check(kT0 + 1s, false).send_time_request);
    EXPECT_EQ(probe.answered(kT0 + 1s + 1234us), 1234us);
    EXPECT_EQ(probe.answered(kT0 + 2s), std::nullopt);  // answered once only
}

}  // namespace
}  // namespace tapewell::ibkr
