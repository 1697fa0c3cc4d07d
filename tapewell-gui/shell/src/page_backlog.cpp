#include "shell/page_backlog.hpp"

#include <algorithm>
#include <utility>

#include "page/payloads.hpp"

namespace tapewell::gui::shell {

void PageBacklog::add(PageEvent event) {
    if (event.name == kEventTradeUpdate) {
        if (trades_ == kMaxTrades) {
            auto oldest = std::find_if(events_.begin(), events_.end(), [](const PageEvent& e) {
                return e.name == kEventTradeUpdate;
            });
            events_.erase(oldest);
            --trades_;
        }
        ++trades_;
    } else {
        // Only the newest of any other event matters to the page.
        std::erase_if(events_, [&](const PageEvent& e) { return e.name == event.name; });
    }
    events_.push_back(std::move(event));
}

std::vector<PageEvent> PageBacklog::take() {
    trades_ = 0;
    return std::exchange(events_, {});
}

}  // namespace tapewell::gui::shell
