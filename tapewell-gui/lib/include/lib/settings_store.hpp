// SettingsStore: the settings as the file keeps them, shared by the command
// handlers, and the one writer of the settings file.
//
// Opened once at start on the main thread (open()), before any runtime
// thread exists; then read and changed from any thread. A change that
// alters a value is written out on the store's own thread (started at the
// first change), so no command handler waits for the disk; changes that come
// faster than the disk (a dragged depth slider) are written once, newest
// last. A file that could not be used at start is not written until a value
// changes. A failed write is one WARN line; the values stay in memory.
//
// The store holds the file's values, not the command line's: a --port given
// for one run is used by that run (the session's endpoint, AppState) and
// never written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/settings.hpp"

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
    // Why the file could not be used at start (as logged), if so.
    const std::optional<std::string>& problem() const { return problem_; }

    // Each stores one value; when it differs from the stored one the file
    // is written. Values are taken as they are, already checked by the
    // caller, except the depth: 0 is kept as 1 and a depth past
    // kMaxSavedDepth as kMaxSavedDepth.
    void set_connection(const ConnectionSettings& connection);
    void set_depth(std::uint64_t depth);
    void set_always_on_top(bool enabled);
    void set_symbol(const std::string& symbol);
    void set_heatmap(bool enabled);

    // Waits (at most `limit`) until every change made so far is written.
    // For a process that ends without destructors, and for tests.
    void flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

  private:
    SettingsStore(std::optional<std::string> path, Settings settings, std::string text,
                  std::optional<std::string> problem);
    template <class Edit>
    void change(Edit edit);
    void write_loop();

    const std::optional<std::string> path_;
    const std::optional<std::string> problem_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    Settings settings_;
    std::string text_;           // the file's text as last read or written
    std::uint64_t changes_ = 0;  // values changed so far
    std::uint64_t written_ = 0;  // changes_ as of the last write that ended
    bool stopping_ = false;
    std::thread writer_;  // started at the first change with a file
};

}  // namespace tapewell::gui
