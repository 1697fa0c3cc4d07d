#include "tws-sim/firehose_cycle.hpp"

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

}  // namespace tapewell::sim
