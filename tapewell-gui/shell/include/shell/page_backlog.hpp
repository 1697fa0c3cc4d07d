// PageBacklog: the events that arrive while no page can receive them (before
// the page has loaded and registered its listeners, or during a reload), kept
// so that the page gets what it would have drawn once it is ready: the newest
// ladder, state and company, and the newest trades in order.
//
// Bounded whatever arrives: the newest event of each name is kept, except
// trade-update, of which the newest kMaxTrades are kept (the tape's length).
// Events keep their arrival order among themselves. Main thread only.
#pragma once

#include <cstddef>
#include <vector>

#include "shell/bridge_protocol.hpp"

namespace tapewell::gui::shell {

class PageBacklog {
  public:
    static constexpr std::size_t kMaxTrades = 200;

    void add(PageEvent event);
    // Everything held, oldest first; the backlog is empty afterwards.
    std::vector<PageEvent> take();
    std::size_t size() const { return events_.size(); }

  private:
    std::vector<PageEvent> events_;
    std::size_t trades_ = 0;
};

}  // namespace tapewell::gui::shell
