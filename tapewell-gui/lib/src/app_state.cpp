#include "lib/app_state.hpp"

namespace tapewell::gui {

AppState::AppState(Args config_in, std::uint64_t depth_in, std::int32_t ibkr_rows_in,
                   DepthBook book_in, MetricsTracker metrics_in)
    : config(std::move(config_in)),
      book(std::move(book_in)),
      metrics(std::move(metrics_in)),
      ibkr_rows(ibkr_rows_in),
      depth(depth_in),
      tws_port(config.port) {}

std::shared_ptr<AppState> AppState::create(const Args& args) {
    return std::make_shared<AppState>(args, args.depth, args.ibkr_rows, DepthBook(std::string()),
                                      MetricsTracker());
}

}  // namespace tapewell::gui
