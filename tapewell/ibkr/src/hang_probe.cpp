#include "ibkr/hang_probe.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tapewell::ibkr {

HangProbe::HangProbe(ProbeTimes times, Clock::time_point start)
    : times_(times), last_heard_(start), last_request_(start - times.probe_after) {}

HangProbe::Clock::duration HangProbe::check_period() const {
    return std::max<Clock::duration>(std::chrono::milliseconds(1),
                                     std::min(times_.probe_after, times_.answer_within) / 5);
}

HangProbe::Verdict HangProbe::check(Clock::time_point now, bool heard) {
    Verdict verdict;
    if (heard) last_heard_ = now;
    verdict.silence = now - last_heard_;
    if (verdict.silence >= times_.silence_limit) {
        verdict.close = true;
        return verdict;
    }
    if (outstanding_ && now - *outstanding_ >= times_.answer_within) {
        if (verdict.silence >= times_.answer_within) {
            verdict.not_responding = true;
        } else {
            outstanding_.reset();  // TWS talks but did not answer this one: ask again later
        }
    }
    if (!outstanding_ && now - last_request_ >= times_.probe_after) {
        verdict.send_time_request = true;
        outstanding_ = now;
        last_request_ = now;
    }
    return verdict;
}

std::optional<std::chrono::microseconds> HangProbe::answered(Clock::time_point now) {
    if (!outstanding_) return std::nullopt;
    const auto round_trip =
        std::chrono::duration_cast<std::chrono::microseconds>(now - *outstanding_);
    outstanding_.reset();
    return round_trip;
}

std::string HangProbe::silence_limit_text() const {
    const auto ms = times_.silence_limit.count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

}  // namespace tapewell::ibkr
