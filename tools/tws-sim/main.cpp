// tws-sim: the loopback TWS stand-in as a program, for the demo, the
// end-to-end tests and benchmarks. Prints "tws-sim listening on
// 127.0.0.1:<port>" on standard output once it accepts connections (so a
// script that asked for --port 0 can read the port), logs under the target
// tws_sim, and ends cleanly on SIGINT or SIGTERM. With --state-file it then
// writes its final state (records sent, each subscription's book) as JSON.
//
// With --replay FILE it serves a session recording instead of the simulated
// market (replay_server.hpp): it reads the file first, exits with status 2
// and the reason on standard error when the file cannot be replayed, and
// prints "tws-sim replaying <SYMBOL> from <FILE>" before the listening line.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/log.hpp"
#include "tws-sim/replay_recording.hpp"
#include "tws-sim/replay_server.hpp"
#include "tws-sim/sim_server.hpp"
#include "tws-sim/sim_state_json.hpp"
#include "tws-sim/symbols.hpp"

namespace {

std::string description() {
    std::string symbols;
    for (const auto& s : tapewell::sim::symbol_table()) {
        if (!symbols.empty()) symbols += ' ';
        symbols += s.symbol;
    }
    return "Loopback TWS API simulator: handshake, contract details, SMART market depth and\n"
           "AllLast trades on 127.0.0.1, deterministic under --seed.\n"
           "Symbols: " +
           symbols + " (any other symbol gets error 200).\n\n" +
           "--replay FILE serves a session recording instead: the recording's symbol only,\n"
           "its contract details, depth rows and trades re-encoded for each client (its request\n"
           "ids, its version), paced from the client's depth request. --from HH:MM:SS is a local\n"
           "time of day (TZ respected) of the recording's clock: what came before it is sent at\n"
           "once. A file cut short replays its whole chunks; a corrupt chunk ends the replay;\n"
           "a file that is no recording, too new or empty exits with status 2.\n\n" +
           tapewell::sim::scenario_help();
}

// Serves a recording until SIGINT / SIGTERM; the exit status.
int run_replay(const std::string& path, tapewell::sim::ReplayOptions options,
               const std::string& from, const sigset_t& stop_signals) {
    using namespace tapewell;
    auto log = log::get(log::kTargetSim);
    auto loaded = sim::load_recording(path);
    if (!loaded) {
        std::cerr << "tws-sim: " << path << ": " << loaded.error().text << "\n";
        return 2;
    }
    const auto& rec = *loaded->recording;
    if (loaded->report.cut_short_at) {
        log->warn(
            "recording {} is cut short at offset {} (its writer stopped mid-chunk); "
            "replaying the whole chunks before it",
            path, *loaded->report.cut_short_at);
    }
    if (loaded->report.corrupt) {
        log->error("recording {}: {}; the replay stops there", path, *loaded->report.corrupt);
    }
    if (!from.empty()) {
        auto at = sim::resolve_from(rec, from);
        if (!at) {
            std::cerr << "tws-sim: " << path << ": " << at.error().text << "\n";
            return 2;
        }
        options.from_ns = *at;
    }
    if (rec.details.empty()) {
        log->warn(
            "recording {} holds no contract details for {}: a details request gets an "
            "empty list",
            path, rec.symbol);
    }
    log->info("recording {}: {} records, {} segments, {} frames to replay, {} skipped", path,
              rec.records_read, rec.segments.size(), rec.timeline.size(), rec.frames_skipped);
    std::printf("tws-sim replaying %s from %s\n", rec.symbol.c_str(), path.c_str());
    std::fflush(stdout);

    sim::ReplayServer server(loaded->recording, std::move(options));
    auto port = server.start();
    if (!port) {
        log->error("{}", port.error().text);
        return 1;
    }
    std::printf("tws-sim listening on 127.0.0.1:%u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    log->info("signal {} received, stopping", signal_number);
    server.stop();
    return 0;
}

// Writes the document next to `path` and renames it into place, so a reader
// never sees half of it.
bool write_state(const std::string& path, const std::string& json) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << json << '\n';
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tapewell;
    sim::SimOptions options;
    std::string scenarios;
    bool no_limits = false;
    std::string state_file;
    std::string replay_file;
    std::string replay_from;
    sim::ReplayOptions replay;

    CLI::App app{description(), "tws-sim"};
    app.add_option("--port", options.port, "TCP port on 127.0.0.1 (0: any free port)")
        ->capture_default_str();
    app.add_option("--seed", options.seed, "seed of the simulated market; same seed, same streams")
        ->capture_default_str();
    app.add_option("--max-version", options.max_version,
                   "highest server version offered; negotiated: min(client max, this)")
        ->check(CLI::Range(1, 200))
        ->capture_default_str();
    app.add_option("--scenario", scenarios, "comma-separated scenarios (listed above)");
    app.add_option("--depth-rate", options.depth_rate,
                   "depth records per second per subscription (0: only the initial rows)")
        ->check(CLI::Range(0.0, 1e7))
        ->capture_default_str();
    app.add_option("--trade-rate", options.trade_rate,
                   "trades per second per subscription (0: none)")
        ->check(CLI::Range(0.0, 1e6))
        ->capture_default_str();
    app.add_option("--count", options.firehose_count,
                   "with the firehose scenario: depth records per subscription (0: no cap)")
        ->capture_default_str();
    app.add_option("--accounts", options.accounts, "managed accounts text")->capture_default_str();
    app.add_flag("--no-limits", no_limits,
                 "no depth / tick-by-tick subscription limits and no message rate limit");
    app.add_option("--state-file", state_file,
                   "on SIGINT / SIGTERM, write the final state (records sent, every depth "
                   "subscription's book) to this file as JSON");
    auto* replay_opt = app.add_option(
        "--replay", replay_file, "serve this session recording instead of the simulated market");
    app.add_option("--speed", replay.speed,
                   "with --replay: recorded intervals divided by this (0: as fast as the socket "
                   "takes them)")
        ->check(CLI::Range(0.0, 1e6))
        ->needs(replay_opt)
        ->capture_default_str();
    app.add_option("--from", replay_from,
                   "with --replay: start at this local time of day HH:MM:SS of the recording "
                   "(what came before goes out at once)")
        ->needs(replay_opt);
    app.add_flag("--loop", replay.loop,
                 "with --replay: at the end, reset the book (317) and begin again")
        ->needs(replay_opt);
    app.get_formatter()->column_width(34);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    // --count may come before or after the scenario list; the scenario's own
    // count (firehose=N) wins only when --count was not given.
    const auto count_option = options.firehose_count;
    if (auto st = sim::apply_scenarios(scenarios, options); !st) {
        std::cerr << "tws-sim: " << st.error().text << "\n";
        return 2;
    }
    if (count_option != 0) options.firehose_count = count_option;
    if (no_limits) sim::disable_limits(options);
    if (!replay_file.empty() && (!scenarios.empty() || !state_file.empty())) {
        std::cerr << "tws-sim: --scenario and --state-file do not apply to --replay\n";
        return 2;
    }

    log::install(log::Destination::Stdout);

    // Block the stop signals in every thread, then wait for them here: the
    // simulator's thread never sees them and shutdown runs on this thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (!replay_file.empty()) {
        replay.port = options.port;
        replay.max_version = options.max_version;
        replay.accounts = options.accounts;
        return run_replay(replay_file, std::move(replay), replay_from, stop_signals);
    }

    sim::SimServer server(options);
    auto port = server.start();
    if (!port) {
        log::get(log::kTargetSim)->error("{}", port.error().text);
        return 1;
    }
    std::printf("tws-sim listening on 127.0.0.1:%u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    log::get(log::kTargetSim)->info("signal {} received, stopping", signal_number);
    server.stop();
    if (!state_file.empty() && !write_state(state_file, sim::state_json(server.snapshot()))) {
        log::get(log::kTargetSim)->error("cannot write the state file {}", state_file);
        return 1;
    }
    return 0;
}
