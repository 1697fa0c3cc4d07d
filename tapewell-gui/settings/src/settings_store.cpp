#include "settings/settings_store.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace tapewell::gui {

std::shared_ptr<SettingsStore> SettingsStore::in_memory(Settings initial) {
    return std::shared_ptr<SettingsStore>(
        new SettingsStore(std::nullopt, std::move(initial), {}, std::nullopt));
}

std::shared_ptr<SettingsStore> SettingsStore::open(const std::optional<std::string>& path) {
    if (!path) return in_memory();
    LoadedSettings loaded = load_settings_file(*path);
    if (loaded.problem) {
        log::gui()->warn("Ignored the settings file: {}; using the defaults", *loaded.problem);
    }
    return std::shared_ptr<SettingsStore>(new SettingsStore(
        path, std::move(loaded.settings), std::move(loaded.text), std::move(loaded.problem)));
}

SettingsStore::SettingsStore(std::optional<std::string> path, Settings settings, std::string text,
                             std::optional<std::string> problem)
    : path_(std::move(path)),
      settings_(std::move(settings)),
      text_(std::move(text)),
      problem_(std::move(problem)) {}

SettingsStore::~SettingsStore() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

Settings SettingsStore::current() const {
    std::lock_guard lock(mu_);
    return settings_;
}

std::optional<std::string> SettingsStore::problem() const {
    std::lock_guard lock(mu_);
    return problem_;
}

std::optional<std::string> SettingsStore::kept_as() const {
    std::lock_guard lock(mu_);
    return kept_as_;
}

std::optional<std::string> SettingsStore::write_error() const {
    std::lock_guard lock(mu_);
    return write_error_;
}

template <class Edit>
void SettingsStore::change(Edit edit, bool explicit_save) {
    {
        std::lock_guard lock(mu_);
        Settings next = settings_;
        edit(next);
        const SettingsKeys differs = SettingsKeys::differing(settings_, next);
        if (!explicit_save && differs == SettingsKeys{}) return;
        settings_ = std::move(next);
        changed_ |= differs;
        if (explicit_save) {
            changed_.connection = true;
            if (problem_) replace_ = true;
        }
        ++changes_;
        if (!path_) {
            written_ = changes_;
            return;
        }
        if (!writer_.joinable()) writer_ = std::thread([this] { write_loop(); });
    }
    cv_.notify_all();
}

void SettingsStore::save_connection(const ConnectionSettings& connection) {
    change([&](Settings& s) { s.connection = connection; }, true);
}

void SettingsStore::set_depth(std::uint64_t depth) {
    change([&](Settings& s) { s.view.depth = std::clamp<std::uint64_t>(depth, 1, kMaxSavedDepth); },
           false);
}

void SettingsStore::set_always_on_top(bool enabled) {
    change([&](Settings& s) { s.view.always_on_top = enabled; }, false);
}

void SettingsStore::set_symbol(const std::string& symbol) {
    change(
        [&](Settings& s) {
            if (symbol.empty()) {
                s.view.symbol.reset();
            } else {
                s.view.symbol = symbol;
            }
        },
        false);
}

void SettingsStore::set_heatmap(bool enabled) {
    change([&](Settings& s) { s.view.heatmap = enabled; }, false);
}

void SettingsStore::set_link_group(std::int32_t group) {
    change([&](Settings& s) { s.link.group = group; }, false);
}

void SettingsStore::set_heatmap_time_step(std::uint32_t step_ms) {
    if (!is_heatmap_time_step(step_ms)) return;
    change([&](Settings& s) { s.view.heatmap_time_step_ms = step_ms; }, false);
}

void SettingsStore::set_alert_rules(std::vector<std::string> rules) {
    if (rules.size() > kMaxSavedAlertRules) rules.resize(kMaxSavedAlertRules);
    change([&](Settings& s) { s.alerts.rules = rules; }, false);
}

void SettingsStore::set_alert_delivery(bool notify, bool sound, bool muted) {
    change(
        [&](Settings& s) {
            s.alerts.notify = notify;
            s.alerts.sound = sound;
            s.alerts.muted = muted;
        },
        false);
}

void SettingsStore::set_window_size(std::uint32_t width, std::uint32_t height) {
    change(
        [&](Settings& s) {
            s.window.width = std::clamp(width, kMinWindowWidth, kMaxWindowSize);
            s.window.height = std::clamp(height, kMinWindowHeight, kMaxWindowSize);
        },
        false);
}

void SettingsStore::set_maximized(bool maximized) {
    change([&](Settings& s) { s.window.maximized = maximized; }, false);
}

void SettingsStore::set_pane_widths(std::uint32_t ladder_width, std::uint32_t tape_width) {
    auto width = [](std::uint32_t w) {
        return w == 0 ? 0 : std::clamp(w, kMinPaneWidth, kMaxWindowSize);
    };
    change(
        [&](Settings& s) {
            s.window.ladder_width = width(ladder_width);
            s.window.tape_width = width(tape_width);
        },
        false);
}

void SettingsStore::when_written(std::function<void()> done) {
    {
        std::lock_guard lock(mu_);
        if (written_ < changes_) {
            waiters_.push_back(Waiter{changes_, std::move(done)});
            return;
        }
    }
    done();
}

void SettingsStore::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = changes_;
    cv_.wait_for(lock, limit, [&] { return written_ >= target; });
}

Status SettingsStore::replace_damaged(const std::string& text, std::optional<std::string>& kept) {
    auto aside = keep_aside(*path_);
    if (!aside) return Error{aside.error().text + "; the damaged file is left as it is"};
    kept = std::move(aside).value();
    Status wrote = write_settings_file(*path_, text);
    if (wrote) {
        if (kept) {
            log::gui()->info("Replaced the damaged settings file {}; the old file is kept as {}",
                             *path_, *kept);
        }
        return wrote;
    }
    if (kept) {
        if (Status back = put_back(*kept, *path_); !back) {
            return Error{wrote.error().text + "; the damaged file is now " + *kept + " (" +
                         back.error().text + ")"};
        }
        kept.reset();
    }
    return Error{wrote.error().text + "; the damaged file is left as it is"};
}

void SettingsStore::write_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || written_ < changes_; });
        if (written_ >= changes_) return;  // stopping, nothing left to write
        const std::uint64_t writing = changes_;
        if (problem_ && !replace_) {
            // The file could not be used: only an explicit save replaces it,
            // so this change stays in memory. Said once.
            const bool tell = !told_left_alone_;
            told_left_alone_ = true;
            lock.unlock();
            if (tell) {
                log::gui()->warn(
                    "Settings not saved: {} could not be used at start and is left as it is; "
                    "saving the connection settings (the gear's Save, tapewell-cli's "
                    "set_connection) replaces it and keeps the old file beside it",
                    *path_);
            }
            lock.lock();
        } else {
            const bool replacing = problem_.has_value();
            replace_ = false;
            const std::string text =
                render_settings(replacing ? std::string_view() : text_, settings_, changed_);
            lock.unlock();
            std::optional<std::string> kept;
            const Status wrote =
                replacing ? replace_damaged(text, kept) : write_settings_file(*path_, text);
            if (!wrote) log::gui()->warn("Settings not saved: {}", wrote.error().text);
            lock.lock();
            if (wrote) {
                text_ = text;
                write_error_.reset();
                if (replacing) {
                    problem_.reset();
                    kept_as_ = std::move(kept);
                }
            } else {
                write_error_ = wrote.error().text;
                if (kept) kept_as_ = std::move(kept);  // not put back: the panel says where
            }
        }
        written_ = writing;
        cv_.notify_all();
        std::vector<std::function<void()>> ready;
        std::erase_if(waiters_, [&](Waiter& w) {
            if (w.change > written_) return false;
            ready.push_back(std::move(w.done));
            return true;
        });
        if (!ready.empty()) {
            lock.unlock();
            for (auto& done : ready) done();
            lock.lock();
        }
    }
}

}  // namespace tapewell::gui
