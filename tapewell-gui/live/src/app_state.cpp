#include "live/app_state.hpp"

namespace tapewell::gui {

AppState::AppState(Args config_in, std::uint64_t depth_in, std::int32_t ibkr_rows_in,
                   std::shared_ptr<SettingsStore> settings_in)
    : config(std::move(config_in)),
      ibkr_rows(ibkr_rows_in),
      depth(depth_in),
      endpoint(connection_of(config)),
      settings(settings_in ? std::move(settings_in) : SettingsStore::in_memory()) {
    // The Map as the user left it: the page shows it from get_state.
    heatmap.store(settings->current().view.heatmap);
    heatmap_step_ms.store(settings->current().view.heatmap_time_step_ms);
    link_group.send(config.link_group);
    // Nobody else holds the publisher yet: the lock is free.
    if (auto l = link.try_lock()) {
        l->group = config.link_group;
        l->lead = config.link_lead;
    }
    if (auto p = publisher.try_lock()) p->set_column_step(heatmap_step_ms.load());
}

std::shared_ptr<AppState> AppState::create(const Args& args,
                                           std::shared_ptr<SettingsStore> settings) {
    return std::make_shared<AppState>(args, args.depth, args.ibkr_rows, std::move(settings));
}

}  // namespace tapewell::gui
