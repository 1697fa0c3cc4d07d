#include "tws-sim/firehose.hpp"

#include "tws-sim/depth_streams.hpp"

namespace tapewell::sim {

void FirehoseCycle::build(DepthModel& model,
                          const std::function<Result<std::string>(const Change&)>& encode,
                          spdlog::logger& log) {
    std::vector<Change> changes;
    changes.reserve(kRecords);
    model.size_updates(kRecords, changes);
    ops_.reserve(changes.size());
    for (const auto& ch : changes) {
        auto frame = encode(ch);
        if (!frame) {
            log.error("cannot encode a firehose record: {}", frame.error().text);
            continue;
        }
        ops_.push_back({static_cast<std::uint32_t>(bytes_.size()),
                        static_cast<std::uint32_t>(frame->size()), ch});
        bytes_ += *frame;
    }
}

bool Firehose::fill(SimLink& link, std::string& out) {
    if (!ctx_.market.flowing()) return false;
    const std::size_t n = link.depth.size();
    for (std::size_t k = 0; k < n; ++k) {
        DepthSub& s = *link.depth[(link.firehose_next + k) % n];
        if (s.firehose.empty() || !s.active || s.paused || s.exhausted) continue;
        link.firehose_next = (link.firehose_next + k + 1) % n;
        const std::size_t first = s.firehose.position();
        const std::uint64_t count = s.firehose.append(
            out, ctx_.schedule.records_before_due(s.counts, link.counts), Link::kChunk);
        depth_.records_sent(link, s, count, RecordKind::Streamed, [&](SimBook& book) {
            s.firehose.for_each(first, count, [&](const Change& ch) { apply_change(book, ch); });
        });
        return true;
    }
    return false;
}

}  // namespace tapewell::sim
