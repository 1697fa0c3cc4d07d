// tws-sim: the loopback TWS stand-in as a program, for the demo, the
// end-to-end tests and benchmarks. Prints "tws-sim listening on
// 127.0.0.1:<port>" on standard output once it accepts connections (so a
// script that asked for --port 0 can read the port), logs under the target
// tws_sim, and ends cleanly on SIGINT or SIGTERM. With --state-file it then
// writes its final state (records sent, each subscription's book) as JSON.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "log.hpp"
#include "sim_server.hpp"
#include "sim_state_json.hpp"
#include "symbols.hpp"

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
           symbols + " (any other symbol gets error 200).\n\n" + tapewell::sim::scenario_help();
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

    log::install(log::Destination::Stdout);

    // Block the stop signals in every thread, then wait for them here: the
    // simulator's thread never sees them and shutdown runs on this thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
