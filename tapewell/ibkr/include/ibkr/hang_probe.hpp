// HangProbe: the rule that tells a TWS which hangs with its socket open (a
// frozen TWS, a modal dialog, its daily restart) from one that is only quiet,
// apart from the timer and the socket that drive it. The kernel still answers
// TCP keepalive for a hung TWS, so only TWS's own silence tells.
//
// The connection's probe loop calls check() every check_period() with the
// time and whether TWS was heard since the last check, and does what the
// verdict says: send a time request (REQ_CURRENT_TIME), mark the link not
// responding, or close the connection. answered() takes the answer to a time
// request. Time is an argument everywhere, so the rule can be checked at the
// instants a test names; the probe has no clock of its own.
//
// Not thread-safe: one connection's strand owns it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tapewell::ibkr {

// The probe's figures. Every `probe_after` the client asks TWS the time,
// which also measures the round trip; when nothing at all came from TWS for
// `answer_within` after a time request, the link says not responding until
// the next message; after `silence_limit` without any message the connection
// is closed ("TWS sent nothing for {silence_limit}").
struct ProbeTimes {
    std::chrono::milliseconds probe_after{5'000};
    std::chrono::milliseconds answer_within{5'000};
    std::chrono::milliseconds silence_limit{30'000};
};

class HangProbe {
  public:
    using Clock = std::chrono::steady_clock;

    // What the connection does after a check.
    struct Verdict {
        // Ask TWS the time now (the probe counts it as sent).
        bool send_time_request = false;
        // TWS counts as not responding: a time request went unanswered for
        // answer_within and nothing at all came for as long. Said at every
        // check while it holds; the connection reports the first.
        bool not_responding = false;
        // Nothing at all came for silence_limit: close the connection.
        bool close = false;
        // How long nothing came from TWS, as of this check.
        Clock::duration silence{};
    };

    // `start`: when the connection opened (counts as heard). The first time
    // request goes out at the first check, so the round trip is known early.
    HangProbe(ProbeTimes times, Clock::time_point start);

    // How often the connection checks: a fifth of the shorter of probe_after
    // and answer_within, at least 1 ms.
    Clock::duration check_period() const;

    // One check at `now`. `heard`: the reader read something from TWS since
    // the last check, or it is not waiting on the socket at all (held up by
    // a slow consumer of this client, which is back-pressure, not TWS's
    // silence).
    Verdict check(Clock::time_point now, bool heard);

    // The answer to a time request arrived at `now`: its round trip, or
    // nullopt when no request was outstanding (an answer the probe did not
    // ask for).
    std::optional<std::chrono::microseconds> answered(Clock::time_point now);

    // The silence limit as the connection says it when it closes: "30 s",
    // or "600 ms" for a limit that is not whole seconds.
    std::string silence_limit_text() const;

  private:
    ProbeTimes times_;
    Clock::time_point last_heard_;
    Clock::time_point last_request_;
    std::optional<Clock::time_point> outstanding_;  // an unanswered time request
};

}  // namespace tapewell::ibkr
