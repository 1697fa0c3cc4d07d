// AppState: the single piece of mutable state of the desktop program, shared
// through std::shared_ptr by the command handlers, the session routines, the
// depth publishing loop and the auto-connect task.
//
// Every field except `config` sits behind its own asynchronous mutex. Code
// takes one field lock at a time, except get_state, which takes symbol,
// connected, depth, ibkr_rows and company_info in that order. session_lock
// serialises connect_inner (and, in this program, the stop part of the
// disconnect command, so that a disconnect issued during a connect wins).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "book.hpp"
#include "config.hpp"
#include "ibkr/company_info.hpp"
#include "metrics.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace tapewell::gui {

struct AppState {
    AppState(Args config, std::uint64_t depth, std::int32_t ibkr_rows, DepthBook book,
             MetricsTracker metrics);

    // Creates the state from the command line: an empty book for the empty
    // symbol, a new tracker, the configured depth and rows.
    static std::shared_ptr<AppState> create(const Args& args);

    const Args config;
    rt::AsyncMutex<DepthBook> book;
    rt::AsyncMutex<MetricsTracker> metrics;
    rt::AsyncMutex<bool> connected{false};
    rt::AsyncMutex<std::optional<std::string>> symbol;
    rt::AsyncMutex<std::optional<ibkr::CompanyInfoPayload>> company_info;
    rt::AsyncMutex<std::int32_t> ibkr_rows;
    rt::AsyncMutex<std::uint64_t> depth;
    rt::AsyncMutex<std::optional<rt::WatchSender<bool>>> shutdown_tx;
    rt::AsyncMutex<rt::TaskHandle> depth_task;
    rt::AsyncMutex<rt::TaskHandle> trades_task;
    rt::AsyncLock session_lock;

    // Counts disconnect requests. A connect in progress that sees it change
    // gives up at its next step instead of starting a session the user
    // already stopped.
    std::atomic<std::uint64_t> stop_requests{0};
};

}  // namespace tapewell::gui
