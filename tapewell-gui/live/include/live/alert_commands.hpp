// The alert rules of the live program: loaded at start from the settings
// file and the command line, changed by the page's and tapewell-cli's
// commands, kept in the settings file, and the clock of the feed rules
// between publish ticks. The rules themselves are evaluated by the publish
// step (publish/alert_engine.hpp, held in AppState::publisher).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "live/app_state.hpp"
#include "page/frontend.hpp"
#include "publish/alert_rule.hpp"

namespace tapewell::gui {

// At start, before any task runs (the publisher's lock is free): the
// settings file's rules in their order, then `run_only` (tapewell-cli's
// --alert: for this run, never saved). A rule of the file that does not
// check is not used, one WARN line each naming its key and the error, and
// its text stays in the file as the user wrote it.
void load_alert_rules(AppState& state, const std::vector<AlertRule>& run_only);

// add_alert: {"id":N}. The rule is saved in the settings file. Error "too
// many alert rules (at most 200)".
asio::awaitable<Result<std::string>> add_alert(std::shared_ptr<AppState> state, AlertRule rule);
// remove_alert: null; error "no alert rule with id N".
asio::awaitable<Result<std::string>> remove_alert(std::shared_ptr<AppState> state,
                                                  std::uint64_t id);
// get_alerts: [{"id":N,"rule":{...}}, ...] (alert_json.hpp), with the
// delivery switches: {"rules":[...],"notify":b,"sound":b,"muted":b}.
asio::awaitable<std::string> get_alerts(std::shared_ptr<AppState> state);
// set_alert_delivery: the switches of the desktop notification, the sound
// and the mute, kept in the settings file. Never fails.
asio::awaitable<void> set_alert_delivery(std::shared_ptr<AppState> state, bool notify, bool sound,
                                         bool muted);

// The feed rules' clock while no publish loop ticks (a session reconnecting,
// or ended by a failure): once a second it tells the publish step the time
// and emits what fires. Runs until cancelled (the runtime's end).
asio::awaitable<void> run_alert_clock(std::shared_ptr<Frontend> app,
                                      std::shared_ptr<AppState> state);

}  // namespace tapewell::gui
