#include "live/alert_commands.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>

#include "core/log.hpp"
#include "core/wall_clock.hpp"
#include "page/alert_json.hpp"
#include "page/publish_events.hpp"
#include "rt/interval.hpp"

namespace tapewell::gui {

namespace {

constexpr std::chrono::seconds kAlertClockPeriod{1};

// The texts the settings file keeps: the saved rules in id order, then the
// file's texts that could not be used, as written. Under the publisher lock.
std::vector<std::string> saved_texts(const AppState& state, const AlertEngine& engine) {
    std::vector<std::string> texts;
    for (const auto& e : engine.rules()) {
        const auto& saved = state.alert_keeping.saved_ids;
        if (std::find(saved.begin(), saved.end(), e.id) != saved.end()) {
            texts.push_back(alert_rule_json(e.rule));
        }
    }
    for (const auto& kept : state.alert_keeping.unusable) texts.push_back(kept);
    return texts;
}

}  // namespace

void load_alert_rules(AppState& state, const std::vector<AlertRule>& run_only) {
    auto publisher = state.publisher.try_lock();
    if (!publisher) {
        log::gui()->error("Alert rules not loaded: the publish step is busy");
        return;
    }
    AlertEngine& engine = publisher->alerts();
    const Settings settings = state.settings->current();
    for (std::size_t i = 0; i < settings.alerts.rules.size(); ++i) {
        const std::string& text = settings.alerts.rules[i];
        auto rule = parse_alert_rule(std::string_view(text));
        if (!rule.ok()) {
            log::gui()->warn("Not using alert rule{} of the settings file: {}", i + 1,
                             rule.error().text);
            state.alert_keeping.unusable.push_back(text);
            continue;
        }
        const std::uint64_t id = engine.add(std::move(rule).value());
        if (id != 0) state.alert_keeping.saved_ids.push_back(id);
    }
    for (const AlertRule& rule : run_only) {
        if (engine.add(rule) == 0) {
            log::gui()->warn("Not using an --alert rule: at most {} rules", AlertEngine::kMaxRules);
        }
    }
    if (!engine.empty()) log::gui()->info("{} alert rules in use", engine.rules().size());
}

asio::awaitable<Result<std::string>> add_alert(std::shared_ptr<AppState> state, AlertRule rule) {
    auto publisher = co_await state->publisher.lock();
    const std::uint64_t id = publisher->alerts().add(std::move(rule));
    if (id == 0) {
        co_return Error{"too many alert rules (at most " + std::to_string(AlertEngine::kMaxRules) +
                        ")"};
    }
    state->alert_keeping.saved_ids.push_back(id);
    state->settings->set_alert_rules(saved_texts(*state, publisher->alerts()));
    co_return "{\"id\":" + std::to_string(id) + "}";
}

asio::awaitable<Result<std::string>> remove_alert(std::shared_ptr<AppState> state,
                                                  std::uint64_t id) {
    auto publisher = co_await state->publisher.lock();
    if (!publisher->alerts().remove(id)) {
        co_return Error{"no alert rule with id " + std::to_string(id)};
    }
    auto& saved = state->alert_keeping.saved_ids;
    saved.erase(std::remove(saved.begin(), saved.end(), id), saved.end());
    state->settings->set_alert_rules(saved_texts(*state, publisher->alerts()));
    co_return std::string("null");
}

asio::awaitable<std::string> get_alerts(std::shared_ptr<AppState> state) {
    std::string rules;
    {
        auto publisher = co_await state->publisher.lock();
        rules = alert_rules_json(publisher->alerts().rules());
    }
    const AlertSettings a = state->settings->current().alerts;
    auto flag = [](bool b) { return b ? "true" : "false"; };
    co_return "{\"rules\":" + rules + ",\"notify\":" + flag(a.notify) +
        ",\"sound\":" + flag(a.sound) + ",\"muted\":" + flag(a.muted) + "}";
}

asio::awaitable<void> set_alert_delivery(std::shared_ptr<AppState> state, bool notify, bool sound,
                                         bool muted) {
    state->settings->set_alert_delivery(notify, sound, muted);
    co_return;
}

asio::awaitable<void> run_alert_clock(std::shared_ptr<Frontend> app,
                                      std::shared_ptr<AppState> state) {
    rt::Interval timer(co_await asio::this_coro::executor, kAlertClockPeriod);
    const EventSink emit = [&app](std::string_view name, std::string_view payload) {
        (void)app->emit(name, std::string(payload));
    };
    for (;;) {
        co_await timer.tick();
        auto publisher = co_await state->publisher.lock();
        if (!publisher->alerts().empty()) {
            publisher->alerts().poll(wall_clock_ms());
            if (!publisher->alerts().fired().empty()) emit_feed_alerts(*publisher, emit);
        }
    }
}

}  // namespace tapewell::gui
