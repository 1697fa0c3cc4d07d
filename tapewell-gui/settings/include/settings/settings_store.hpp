// SettingsStore: the settings as the file keeps them, shared by the command
// handlers, and the one writer of the settings file.
//
// Opened once at start on the main thread (open()), before any runtime
// thread exists; then read and changed from any thread. A change that
// alters a value is written out on the store's own thread (started at the
// first change), so no command handler waits for the disk; changes that come
// faster than the disk (a dragged depth slider) are written once, newest
// last. A write sets only the keys this run changed: a key the file does not
// hold stays out of it (no built-in default is saved as if chosen). A failed
// write is one WARN line; the values stay in memory.
//
// A file that could not be used at start (it cannot be read or does not
// parse: problem()) is never replaced by the automatic changes (depth, AOT,
// Map, the last symbol): they stay in memory, and the first of them is one
// WARN line saying the file is left as it is. Only save_connection, the
// user's explicit save, replaces it, and it first moves the old file aside
// (keep_aside: settings.ini.bad, or settings.ini.bad.1 ... when that name is
// taken): one INFO line names both files.
//
// The store holds the file's values, not the command line's: a --port or a
// symbol given for one run is used by that run (the session's endpoint,
// AppState) and never given to the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.hpp"
#include "settings/settings_file.hpp"

namespace tapewell::gui {

class SettingsStore {
  public:
    // A store without a file: starts from `initial`, changes stay in memory
    // (tests, --replay, a process without a home folder).
    static std::shared_ptr<SettingsStore> in_memory(Settings initial = default_settings());

    // Reads the file at `path` (settings_file.hpp). A missing file is normal;
    // one that cannot be used gives the defaults and one WARN line on the
    // tapewell_gui logger naming the file and the problem. Without a path,
    // the same as in_memory().
    static std::shared_ptr<SettingsStore> open(const std::optional<std::string>& path);

    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    Settings current() const;
    // The file written to, if any.
    const std::optional<std::string>& path() const { return path_; }
    // Why the file could not be used at start (as logged), while it is left
    // as it is; nothing once save_connection replaced it.
    std::optional<std::string> problem() const;
    // Where save_connection kept the damaged file it replaced, if it did.
    std::optional<std::string> kept_as() const;
    // Why the last write failed, if it did; nothing after one that succeeded.
    std::optional<std::string> write_error() const;

    // The user's explicit save of where connections go (the settings panel's
    // Save, tapewell-cli's set_connection): always written, also when the
    // values are the stored ones, and the one change that replaces a file
    // that could not be used (which is moved aside first, see above).
    void save_connection(const ConnectionSettings& connection);

    // The automatic changes: each stores one value, and when it differs from
    // the stored one the file is written, unless the file could not be used.
    // Values are taken as they are, already checked by the caller, except
    // the depth: 0 is kept as 1 and a depth past kMaxSavedDepth as
    // kMaxSavedDepth.
    void set_depth(std::uint64_t depth);
    void set_always_on_top(bool enabled);
    void set_symbol(const std::string& symbol);
    void set_heatmap(bool enabled);
    void set_heatmap_time_step(std::uint32_t step_ms);
    // The alert rules' texts (at most kMaxSavedAlertRules are kept) and the
    // delivery switches.
    void set_alert_rules(std::vector<std::string> rules);
    void set_alert_delivery(bool notify, bool sound, bool muted);
    void set_link_group(std::int32_t group);
    // The window's inner size while not maximised (the shell, when the user
    // resized it), its maximised state, and the widths of the ladder and the
    // tape (the page, when a pane's border was dragged). A size outside the
    // ranges of settings.hpp is kept at its nearest end; a pane width of 0
    // goes back to the page's own layout.
    void set_window_size(std::uint32_t width, std::uint32_t height);
    void set_maximized(bool maximized);
    void set_pane_widths(std::uint32_t ladder_width, std::uint32_t tape_width);

    // Calls `done` once every change made so far is written (or its write
    // failed, or it was left in memory): on the store's thread, or at once on
    // the caller's when nothing is waiting. `done` must not call the store.
    void when_written(std::function<void()> done);

    // Waits (at most `limit`) until every change made so far is written.
    // For a process that ends without destructors, and for tests.
    void flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

  private:
    SettingsStore(std::optional<std::string> path, Settings settings, std::string text,
                  std::optional<std::string> problem);
    template <class Edit>
    void change(Edit edit, bool explicit_save);
    void write_loop();
    // Writes `text` in place of the damaged file, keeping it aside first.
    // Called without the lock.
    Status replace_damaged(const std::string& text, std::optional<std::string>& kept);

    struct Waiter {
        std::uint64_t change = 0;  // changes_ when it was asked
        std::function<void()> done;
    };

    const std::optional<std::string> path_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    Settings settings_;
    std::string text_;                        // the file's text as last read or written
    SettingsKeys changed_;                    // the keys changed so far
    std::optional<std::string> problem_;      // the file is damaged and left alone
    std::optional<std::string> kept_as_;      // where the damaged file went
    std::optional<std::string> write_error_;  // the last write's failure
    bool replace_ = false;                    // a save asked to replace the damaged file
    bool told_left_alone_ = false;            // the WARN for a change not written is out
    std::uint64_t changes_ = 0;               // values changed so far
    std::uint64_t written_ = 0;               // changes_ as of the last write that ended
    std::vector<Waiter> waiters_;
    bool stopping_ = false;
    std::thread writer_;  // started at the first change with a file
};

}  // namespace tapewell::gui
