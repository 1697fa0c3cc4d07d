#include "lib/app_state.hpp"

namespace tapewell::gui {

AppState::AppState(Args config_in, std::uint64_t depth_in, std::int32_t ibkr_rows_in)
    : config(std::move(config_in)),
      ibkr_rows(ibkr_rows_in),
      depth(depth_in),
      tws_port(config.port) {}

std::shared_ptr<AppState> AppState::create(const Args& args) {
    return std::make_shared<AppState>(args, args.depth, args.ibkr_rows);
}

}  // namespace tapewell::gui
