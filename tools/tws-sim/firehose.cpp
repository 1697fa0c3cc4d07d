#include "tws-sim/firehose.hpp"

#include "tws-sim/depth_streams.hpp"

namespace tapewell::sim {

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
            s.firehose.for_each(first, count, [&](const Change& ch) {
                apply_change(book, ch, s.model.units_per_dollar());
            });
        });
        return true;
    }
    return false;
}

}  // namespace tapewell::sim
