#include "lib/settings_store.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "lib/settings_file.hpp"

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
      problem_(std::move(problem)),
      settings_(std::move(settings)),
      text_(std::move(text)) {}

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

template <class Edit>
void SettingsStore::change(Edit edit) {
    {
        std::lock_guard lock(mu_);
        Settings next = settings_;
        edit(next);
        if (next == settings_) return;
        settings_ = std::move(next);
        ++changes_;
        if (!path_) {
            written_ = changes_;
            return;
        }
        if (!writer_.joinable()) writer_ = std::thread([this] { write_loop(); });
    }
    cv_.notify_all();
}

void SettingsStore::set_connection(const ConnectionSettings& connection) {
    change([&](Settings& s) { s.connection = connection; });
}

void SettingsStore::set_depth(std::uint64_t depth) {
    change(
        [&](Settings& s) { s.view.depth = std::clamp<std::uint64_t>(depth, 1, kMaxSavedDepth); });
}

void SettingsStore::set_always_on_top(bool enabled) {
    change([&](Settings& s) { s.view.always_on_top = enabled; });
}

void SettingsStore::set_symbol(const std::string& symbol) {
    change([&](Settings& s) {
        if (symbol.empty()) {
            s.view.symbol.reset();
        } else {
            s.view.symbol = symbol;
        }
    });
}

void SettingsStore::set_heatmap(bool enabled) {
    change([&](Settings& s) { s.view.heatmap = enabled; });
}

void SettingsStore::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = changes_;
    cv_.wait_for(lock, limit, [&] { return written_ >= target; });
}

void SettingsStore::write_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || written_ < changes_; });
        if (written_ >= changes_) return;  // stopping, nothing left to write
        const std::uint64_t writing = changes_;
        const std::string text = render_settings(text_, settings_);
        lock.unlock();
        const Status wrote = write_settings_file(*path_, text);
        if (!wrote) log::gui()->warn("Settings not saved: {}", wrote.error().text);
        lock.lock();
        if (wrote) text_ = text;
        written_ = writing;
        cv_.notify_all();
    }
}

}  // namespace tapewell::gui
