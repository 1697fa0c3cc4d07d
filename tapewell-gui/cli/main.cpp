// tapewell-cli: the desktop program's session without a window. Connects
// like the desktop program and writes every event it would send to the page
// as one JSON line {"event":"<name>","payload":<payload>} on standard output,
// each line as it happens. Commands can be sent as JSON lines on standard
// input (command_lines.hpp); each is answered by a reply line among the
// events. Log lines go to standard error. Like the window, the session
// reconnects when TWS goes away.
//
// Ends on Ctrl+C or SIGTERM (status 0), when the first connect fails
// (status 1), or when the session ends by itself because TWS refused or
// ended the depth stream (status 1). The end of standard input ends only the
// commands. Status 2 for a bad command line or a --record file that cannot
// be created. Options not given come from the window's settings file
// (lib/settings_store.hpp), which its commands change as the window's do:
// set_connection is the panel's Save (it alone replaces a file that could
// not be used, keeping the old one as settings.ini.bad), connect and
// set_depth are remembered like the window's; the command line's values,
// the symbol included, are never written.
//
// --replay FILE: no TWS at all. The recording is read and replayed on its own
// clock (lib/replay.hpp) as fast as it goes, and the events a live session
// would have printed come out, block-buffered, in the same format. Status 0
// at the end of the file (also a file cut short, with one WARN), 1 for a
// damaged chunk (after everything before it) or a file that cannot be
// replayed at all, 2 when connection options come with --replay.
//
// --replay FILE --heatmap OUT.png: the recording drawn as a picture instead
// (picture/heatmap_command.hpp); nothing on standard output.
//
// --replay FILE --export DIR: the recording as tables in a new folder
// (export/export_command.hpp, docs/export-format.md); nothing on standard output.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "export/export_command.hpp"
#include "export/export_request.hpp"
#include "live/application.hpp"
#include "page/alert_json.hpp"
#include "page/command_lines.hpp"
#include "picture/heatmap_command.hpp"
#include "picture/heatmap_request.hpp"
#include "replay/replay.hpp"
#include "settings/settings.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_store.hpp"

namespace {

using tapewell::Error;
using tapewell::Result;
using tapewell::Status;
using tapewell::gui::Frontend;

constexpr const char* kUsage =
    "Usage: tapewell-cli SYMBOL [--host HOST] [--port PORT] [--client-id CLIENT_ID]\n"
    "                    [--ibkr-rows IBKR_ROWS] [--depth DEPTH] [--link-group N]\n"
    "                    [--record FILE]\n"
    "       tapewell-cli --replay FILE [--depth DEPTH]\n"
    "       (both: [--alert RULE_JSON]..., alert rules for this run only)\n"
    "       tapewell-cli --replay FILE --heatmap OUT.png [--from HH:MM:SS] [--to HH:MM:SS]\n"
    "                    [--size WxH]\n"
    "       tapewell-cli --replay FILE --export DIR [--from HH:MM:SS] [--to HH:MM:SS]\n"
    "                    [--zstd] [--depth DEPTH]\n"
    "\n"
    "Connects to TWS or IB Gateway like the desktop program and prints every event the\n"
    "window would receive as one JSON line: {\"event\":\"<name>\",\"payload\":<payload>}.\n"
    "Commands may be given as JSON lines on standard input, e.g.\n"
    "  {\"command\":\"set_depth\",\"args\":{\"depth\":12}}\n"
    "each answered by a line {\"reply\":\"set_depth\",\"id\":null,\"ok\":true,\"result\":null}.\n"
    "Commands: connect {symbol}, disconnect, set_depth {depth}, get_state, get_settings,\n"
    "set_connection {host, port, client_id}, set_heatmap {enabled[, step_ms]},\n"
    "set_link_group {group} (the TWS display group followed, 1-7; 0: none),\n"
    "get_history {from_ms, to_ms[, step_ms]}; step_ms, the map's ms per pixel column, is one of\n"
    "100, 250, 500, 1000, 2000, 5000, 10000, 30000, 60000 (cells averaged over their time).\n"
    "add_alert {rule}, remove_alert {id}, get_alerts, set_alert_delivery {notify, sound, muted}.\n"
    "An alert rule is a JSON object, e.g. {\"kind\":\"large_print\",\"min_size\":50000}; each\n"
    "firing is an alert event. --alert RULE_JSON (repeatable) adds one for this run only.\n"
    "Options not given come from the window's settings file\n"
    "($XDG_CONFIG_HOME/depthglass/settings.ini), then the defaults; the command line's\n"
    "values, the symbol included, are never written to it. A file that cannot be used\n"
    "is left as it is, except by set_connection, which keeps it as settings.ini.bad.\n"
    "--record FILE writes the session's TWS messages to a new recording FILE.\n"
    "Log lines go to standard error. Reconnects when TWS goes away; ends on Ctrl+C,\n"
    "when the first connect fails or when TWS refuses or ends the depth stream.\n"
    "Exit status 0 after Ctrl+C or SIGTERM, 1 when the first connect fails or the session\n"
    "ends by itself, 2 for a bad command line or a --record FILE that cannot be created.\n"
    "\n"
    "--replay FILE reads a session recording instead of connecting and prints the\n"
    "events a live session would have printed, on the recording's clock and as\n"
    "fast as it can. Exit status 0 at the end of the file, 1 when the file is\n"
    "damaged (after the events before the damage) or is not a recording.\n"
    "\n"
    "--heatmap OUT.png draws the recording instead: the resting book over time, the best\n"
    "bid and ask, the trades as bubbles by side and the volume profile, into a new PNG\n"
    "file (an existing file is never replaced). --from and --to are local times of day\n"
    "of the recording; --size is the picture's size in pixels (default 1600x900).\n"
    "\n"
    "--export DIR writes the recording as tables into a new folder DIR instead: book.csv\n"
    "(every depth row and book reset), trades.csv, top.csv (every depth-update's top of\n"
    "book and figures) and session.json; --zstd compresses each table (.csv.zst). An\n"
    "existing DIR is never replaced. The columns: docs/export-format.md.\n";

// Ends the process's wait: set from the signal thread or a runtime thread.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_done = false;
int g_status = 0;

void finish(int status) {
    {
        std::lock_guard lock(g_mutex);
        if (g_done) return;
        g_done = true;
        g_status = status;
    }
    g_cv.notify_all();
}

// Standard output, one whole line at a time from any thread, each written
// out at once (a reader piping into jq sees every event as it happens).
class LineWriter {
  public:
    void write(std::string line) {
        line.push_back('\n');
        std::lock_guard lock(mu_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mu_;
};

// Prints events; the window operations have no window to act on.
class PrintingFrontend final : public Frontend {
  public:
    explicit PrintingFrontend(LineWriter& out) : out_(out) {}

    Status emit(std::string_view name, std::string payload_json) override {
        std::string line;
        line.reserve(payload_json.size() + name.size() + 24);
        tapewell::gui::append_event_line(line, name, payload_json);
        out_.write(std::move(line));
        return tapewell::ok_status();
    }
    bool has_main_window() override { return false; }
    void set_main_window_title(std::string) override {}
    void set_always_on_top(bool, Done done) override { done(Error{"tapewell-cli has no window"}); }
    void close_window(Done done) override { done(Error{"tapewell-cli has no window"}); }
    void session_ended(const std::string&) override { finish(1); }

  private:
    LineWriter& out_;
};

// Takes every --alert RULE_JSON (or --alert=RULE_JSON) out of `args`, each
// checked; the first bad one is the error.
Result<std::vector<tapewell::gui::AlertRule>> take_alert_options(std::vector<std::string>& args) {
    std::vector<tapewell::gui::AlertRule> rules;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<std::string> text;
        if (args[i] == "--alert") {
            if (i + 1 == args.size()) return Error{"--alert needs a rule (a JSON object)"};
            text = args[++i];
        } else if (args[i].rfind("--alert=", 0) == 0) {
            text = args[i].substr(8);
        }
        if (!text) {
            rest.push_back(std::move(args[i]));
            continue;
        }
        auto rule = tapewell::gui::parse_alert_rule(std::string_view(*text));
        if (!rule.ok()) return Error{"--alert " + *text + ": " + rule.error().text};
        rules.push_back(std::move(rule).value());
    }
    args = std::move(rest);
    return rules;
}

bool wants_help(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "-h" || a == "--help") return true;
    }
    return false;
}

// Reads command lines from standard input until it ends and hands each to
// the session (lib/command_lines.hpp); replies are written as they come.
void read_commands(tapewell::gui::Application& app, LineWriter& out) {
    tapewell::gui::CommandInput input(
        [&out](std::string line) { out.write(std::move(line)); },
        [&app, &out](tapewell::gui::CommandRequest line) {
            app.invoke(line.command, line.args_json,
                       [&out, command = line.command, id = line.id_json](Result<std::string> r) {
                           out.write(tapewell::gui::reply_line(command, id, r));
                       });
        });
    std::vector<char> chunk(4096);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end of the input, or it cannot be read: the commands end
        input.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    input.finish();
}

// --replay FILE: the recording through the session's decoding, book, metrics
// and payloads, events on standard output as fast as they come.
int run_replay(const tapewell::ParsedArgs& command_line,
               const std::optional<tapewell::picture::HeatmapRequest>& picture,
               const std::optional<tapewell::exporter::ExportRequest>& tables,
               std::vector<tapewell::gui::AlertRule> alerts) {
    const tapewell::Args& parsed = command_line.args;
    // Options that name a TWS to connect to are refused rather than ignored:
    // whoever gives them expects a live session, and a replay that quietly
    // printed a recording instead would pass for one.
    if (parsed.symbol) {
        std::cerr << "tapewell-cli: --replay reads a recording and connects to nothing; "
                     "a SYMBOL cannot be given with it (the recording names its symbol)\n\n"
                  << kUsage;
        return 2;
    }
    bool rows_given = false;
    for (const auto& name : command_line.given) {
        if (name == "--host" || name == "--port" || name == "--client-id" || name == "--record") {
            std::cerr << "tapewell-cli: --replay reads a recording and connects to nothing; "
                      << name << " cannot be given with it\n\n"
                      << kUsage;
            return 2;
        }
        if (name == "--ibkr-rows") rows_given = true;
    }

    tapewell::log::install(tapewell::log::Destination::Stderr);
    const auto log = tapewell::log::gui();
    if (rows_given) log->warn("--ibkr-rows is ignored with --replay: the recording's rows apply");
    const std::string& path = *parsed.replay;
    if (picture) return tapewell::picture::run_heatmap(path, *picture);
    if (tables) return tapewell::exporter::run_export(path, *tables, parsed.depth);

    // Fully buffered: one write per buffer, not per line.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::string line;
    auto sink = [&line](std::string_view name, std::string_view payload) {
        line.clear();
        tapewell::gui::append_event_line(line, name, payload);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
    };
    tapewell::gui::ReplayOptions options;
    options.depth = parsed.depth;
    options.alerts = std::move(alerts);
    const auto result = tapewell::gui::replay_file(path, options, sink);
    const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;

    int status = 0;
    switch (result.end) {
        case tapewell::gui::ReplayEnd::Whole:
            break;
        case tapewell::gui::ReplayEnd::CutShort:
            tapewell::gui::warn_cut_short(path, result);
            break;
        case tapewell::gui::ReplayEnd::Corrupt:
            log->error("{}: {}; the events before it were printed", path, result.error);
            status = 1;
            break;
        case tapewell::gui::ReplayEnd::Unusable:
            log->error("Cannot replay {}: {}", path, result.error);
            status = 1;
            break;
    }
    if (!written) {
        log->error("Writing the events to standard output failed: {}", std::strerror(errno));
        status = 1;
    }
    const auto& st = result.stats;
    if (result.end != tapewell::gui::ReplayEnd::Unusable || st.segments > 0) {
        log->info(
            "Replayed {}: {} segments, {} frames, {} depth records, {} trades, {} depth-updates{}",
            path, st.segments, st.frames, st.depth_records, st.trades, st.depth_updates,
            st.malformed > 0 ? fmt::format(", {} malformed frames skipped", st.malformed) : "");
    }
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (wants_help(args)) {
        std::cout << kUsage;
        return 0;
    }
    auto tables = tapewell::exporter::take_export_options(args);
    if (!tables) {
        std::cerr << "tapewell-cli: " << tables.error().text << "\n\n" << kUsage;
        return 2;
    }
    auto picture = tapewell::picture::take_heatmap_options(args);
    if (!picture) {
        std::cerr << "tapewell-cli: " << picture.error().text << "\n\n" << kUsage;
        return 2;
    }
    auto alerts = take_alert_options(args);
    if (!alerts) {
        std::cerr << "tapewell-cli: " << alerts.error().text << "\n\n" << kUsage;
        return 2;
    }
    const auto parsed = tapewell::parse_command_line(args);
    if (parsed.ok() && parsed->args.replay) {
        return run_replay(*parsed, *picture, *tables, std::move(alerts).value());
    }
    if (parsed.ok() && *tables) {
        std::cerr << "tapewell-cli: --export writes a recording's tables: give --replay FILE\n\n"
                  << kUsage;
        return 2;
    }
    if (parsed.ok() && *picture) {
        std::cerr << "tapewell-cli: --heatmap draws a recording: give --replay FILE\n\n" << kUsage;
        return 2;
    }
    if (!parsed.ok() || !parsed->args.symbol) {
        std::cerr << "tapewell-cli: "
                  << (parsed.ok() ? std::string("a SYMBOL is required") : parsed.error().text)
                  << "\n\n"
                  << kUsage;
        return 2;
    }

    // SIGINT and SIGTERM are taken by one thread with sigwait; blocking them
    // before any other thread starts keeps them away from the runtime.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        finish(0);
    }).detach();

    tapewell::log::install(tapewell::log::Destination::Stderr);
    tapewell::log::gui()->info("Tapewell CLI starting");

    // The window's settings file gives what the command line leaves out.
    auto settings = tapewell::gui::SettingsStore::open(tapewell::gui::settings_file_path());
    tapewell::Args config = tapewell::gui::command_line_over_settings(*parsed, settings->current());
    const std::string symbol = *config.symbol;
    LineWriter out;
    auto handle = std::make_shared<PrintingFrontend>(out);
    config.symbol.reset();  // no auto-connect: the connect below reports its outcome
    // Never destroyed: the process ends with _exit below while runtime
    // threads and the command reader may still be running.
    auto* app = new tapewell::gui::Application(
        config, handle,
        tapewell::gui::StartOptions{settings, std::nullopt, std::move(alerts).value()});
    app->setup();
    if (config.record && !app->recording()) {
        std::cerr << "tapewell-cli: cannot record to " << *config.record
                  << " (see the log line above)\n";
        std::fflush(stderr);
        std::_Exit(2);
    }
    // The command line's symbol, like its other values, is never written.
    app->connect_command_line_symbol(symbol, [app, &out](Result<std::string> r) {
        if (!r.ok()) {
            tapewell::log::gui()->error("Connect failed: {}", r.error().text);
            finish(1);
            return;
        }
        // Commands only once the first connect is done, so that it is the
        // one that decides a failed start.
        std::thread([app, &out] { read_commands(*app, out); }).detach();
    });
    {
        std::unique_lock lock(g_mutex);
        g_cv.wait(lock, [] { return g_done; });
    }
    app->sync_recording();  // the process ends without destructors
    app->flush_settings();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    // Not fflush(nullptr): standard input is read by the command reader.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(g_status);
}
