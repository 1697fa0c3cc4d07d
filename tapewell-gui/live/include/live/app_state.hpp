// AppState: the single piece of mutable state of the desktop program, shared
// through std::shared_ptr by the command handlers, the session routines, the
// publish loop and the auto-connect task.
//
// Every field except `config` sits behind its own asynchronous mutex. Code
// takes one field lock at a time, except get_state, which takes symbol,
// connected, depth, ibkr_rows, company_info and status in that order. session_lock
// serialises connect_inner (and, in this program, the stop part of the
// disconnect command, so that a disconnect issued during a connect wins).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "ibkr/client.hpp"
#include "ibkr/company_info.hpp"
#include "live/taken_records.hpp"
#include "live/tws_connection.hpp"
#include "page/payloads.hpp"
#include "publish/publisher.hpp"
#include "record/file_recorder.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "settings/settings.hpp"
#include "settings/settings_store.hpp"

namespace tapewell::gui {

// How a symbol change on the session's connection went, as its asker hears
// it once (the last value a reply watch is sent): Pending until then.
//   Streaming  the new symbol's streams started
//   Failed     `error`: the symbol is unknown (the session ended), the
//              connection was lost meanwhile, or a newer change replaced it
//   NotHere    the session could not change on its connection (it is not
//              live or stale, or it ended): connect the usual way
struct SymbolChangeOutcome {
    enum class Kind { Pending, Streaming, Failed, NotHere } kind = Kind::Pending;
    Error error;
};

// A symbol for the running session to switch to on its connection (a
// connect of another symbol while connected). `reply`, when set, is told the
// outcome.
struct SymbolChange {
    std::string symbol;
    std::shared_ptr<rt::WatchSender<SymbolChangeOutcome>> reply;
    // The linked TWS group asked for it (group_follower.hpp): the group is
    // not told about it again.
    bool from_group = false;
};

// The symbol whose streams the session started last, with TWS's id of its
// contract (0: unknown) and whether the linked group asked for it.
struct StreamedSymbol {
    std::string symbol;
    std::int64_t con_id = 0;
    bool from_group = false;
    bool operator==(const StreamedSymbol&) const = default;
};

struct AppState {
    AppState(Args config, std::uint64_t depth, std::int32_t ibkr_rows,
             std::shared_ptr<SettingsStore> settings);

    // Creates the state from the command line: a publisher with an empty
    // book for the empty symbol, the configured depth and rows, the endpoint
    // of the command line. Without a store the settings stay in memory.
    static std::shared_ptr<AppState> create(const Args& args,
                                            std::shared_ptr<SettingsStore> settings = nullptr);

    const Args config;
    // The session's publish step: book, metrics, history, trade sides. A new
    // session (connect) starts it again; a reconnect or resubscribe of the
    // same symbol gives it a new book only.
    rt::AsyncMutex<Publisher> publisher;
    // Whether heatmap data is sent to the page (set_heatmap; at start the
    // settings' [view] heatmap). Changed and
    // read under the publisher lock, so that a column never precedes the
    // volume-profile the switch sends.
    std::atomic<bool> heatmap{false};
    // The Map's time step (set_heatmap step_ms; at start the settings'
    // [view] heatmap-time-step-ms), kept as the publisher's column step.
    std::atomic<std::uint32_t> heatmap_step_ms{100};
    // Which alert rules the settings file keeps (the ids of the saved ones;
    // a run's --alert rules are not saved) and the file's rule texts that
    // could not be used, kept as written. Read and written only under the
    // publisher lock (alert_commands.hpp).
    struct AlertKeeping {
        std::vector<std::uint64_t> saved_ids;
        std::vector<std::string> unusable;
    } alert_keeping;
    rt::AsyncMutex<bool> connected{false};
    rt::AsyncMutex<std::optional<std::string>> symbol;
    rt::AsyncMutex<std::optional<ibkr::CompanyInfoPayload>> company_info;
    rt::AsyncMutex<std::int32_t> ibkr_rows;
    rt::AsyncMutex<std::uint64_t> depth;
    rt::AsyncMutex<std::optional<rt::WatchSender<bool>>> shutdown_tx;
    // The running publish loop, and with --record what it has taken in (for
    // the tick recorded when its streams stop: stop_streams).
    struct PublishTask {
        rt::TaskHandle task;
        std::shared_ptr<TakenRecords> taken;
        rt::TaskHandle paging;  // the trades' paging back (trade_paging.hpp), if any
    };
    rt::AsyncMutex<PublishTask> publish_task;
    rt::AsyncLock session_lock;

    // Where the session stands, as last told to the page (connection-status).
    // Written only together with `connected`, by the session routines and the
    // session's supervisor.
    rt::AsyncMutex<SessionStatus> status;
    // How the feed stands for the feed alert rules, as last reported with
    // `status` (report_status).
    std::atomic<FeedState> feed{FeedState::Idle};
    // The session's TWS connection while one is up. Kept so that stopping a
    // session closes it at once instead of waiting for the stream tasks to
    // notice that their readers are gone.
    rt::AsyncMutex<std::shared_ptr<TwsConnection>> client;
    // The session's owner: watches the connection, resubscribes, reconnects
    // (session_supervisor.hpp). Filled by connect_inner, stopped first by
    // disconnect_inner.
    rt::AsyncMutex<rt::TaskHandle> supervisor_task;
    // Where the next connect (and every reconnect) goes: the host, port and
    // client id of `config` at start, then as set_connection stores them; the
    // port also moves when TWS announces that its port moved (error 1300).
    rt::AsyncMutex<ConnectionSettings> endpoint;
    // Where the session's current connection went (the endpoint as it was
    // when it was made): a connect of another symbol changes on that
    // connection only while the endpoint is still the same.
    rt::AsyncMutex<ConnectionSettings> session_endpoint;
    // The user's settings as the settings file keeps them; never null.
    const std::shared_ptr<SettingsStore> settings;

    // Told each time set_depth raises ibkr_rows while a session runs (or is
    // being connected): the session's supervisor then asks TWS for the new
    // rows on the same connection, or with the next connection when it is
    // reconnecting. The value means nothing: every send is a new version.
    rt::WatchSender<Unit> rows_raised{rt::make_watch<Unit>(Unit{}).first};

    // Symbol changes for the session's supervisor, newest last (each send a
    // new version; a change not yet taken is replaced by a newer one, and
    // its asker told so).
    rt::WatchSender<std::optional<SymbolChange>> symbol_changes{
        rt::make_watch<std::optional<SymbolChange>>(std::nullopt).first};

    // The link to TWS's display groups as the page is told it (link-group,
    // get_state's "link"): the group and lead of the settings and
    // set_link_group, TWS's list and the notice from the group follower.
    rt::AsyncMutex<LinkPayload> link;
    // The group to follow (0: none), watched by the session's supervisor,
    // which follows the new group on its connection at each change.
    rt::WatchSender<std::int32_t> link_group{rt::make_watch<std::int32_t>(0).first};
    // Sent each time the session's streams start for another symbol; a
    // group follower with lead on tells its group about a symbol typed here.
    rt::WatchSender<std::optional<StreamedSymbol>> streamed{
        rt::make_watch<std::optional<StreamedSymbol>>(std::nullopt).first};

    // Counts disconnect requests. A connect in progress that sees it change
    // gives up at its next step instead of starting a session the user
    // already stopped.
    std::atomic<std::uint64_t> stop_requests{0};
    // Told after each count: a connect waiting on TWS (its company lookup)
    // wakes and gives up at once rather than when TWS answers.
    rt::WatchSender<Unit> stop_requested{rt::make_watch<Unit>(Unit{}).first};

    // Where the session is recorded (--record), or null. Set by the
    // application's setup before any session starts; every connection of
    // the session records into it (session_recording.hpp).
    std::shared_ptr<record::FileRecorder> recorder;

    // Why the command line was ignored at start, if it was ("unknown option
    // --depht"): get_settings tells the page. Set by the application's setup
    // before any command runs; never changed afterwards.
    std::optional<std::string> ignored_command_line;
};

}  // namespace tapewell::gui
