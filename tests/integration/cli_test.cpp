// tapewell-cli against the simulator, as a separate process: every line it
// prints is one JSON object {"event", "payload"} whose payload has exactly
// the keys, in order, that the page expects, and the events come in the
// session's order until the stream ends.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

extern char** environ;

namespace {

using nlohmann::ordered_json;
namespace sim = tapewell::sim;

struct Output {
    std::string out;
    int status = -1;  // exit status, -1 when it had to be killed
};

// Runs `argv` and collects its standard output until it exits or `limit`
// passes (then it is killed). Standard error goes to the test's.
Output run_process(std::vector<std::string> argv, std::chrono::seconds limit) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    Output result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << argv[0] << " did not end within " << limit.count() << " s";
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const auto n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

using Keys = std::vector<std::string>;

TEST(Cli, PrintsEveryEventAsOneJsonLineWithThePagesKeysInOrder) {
    constexpr std::uint64_t kRecords = 400;
    sim::SimOptions options;
    options.depth_rate = 2000;
    options.trade_rate = 200;
    options.scenarios.stream_end_after = kRecords;
    test_support::Sim s(options);
    auto run = run_process({DG_CLI_BIN, "AAPL", "--host", "127.0.0.1", "--port", std::to_string(s.port)},
                           std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0);

    std::vector<std::string> names;
    std::uint64_t last_count = 0;
    std::size_t trades = 0;
    std::size_t line_start = 0;
    while (line_start < run.out.size()) {
        const auto end = run.out.find('\n', line_start);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        const auto line = run.out.substr(line_start, end - line_start);
        line_start = end + 1;
        const auto j = ordered_json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        ASSERT_EQ(keys(j), (Keys{"event", "payload"})) << line;
        const auto name = j["event"].get<std::string>();
        const auto& p = j["payload"];
        if (names.empty() || names.back() != name) names.push_back(name);
        if (name == "company-info") {
            EXPECT_EQ(keys(p), (Keys{"long_name", "industry", "category"}));
        } else if (name == "connection-status") {
            EXPECT_EQ(keys(p), (Keys{"connected", "symbol", "ibkr_rows"}));
        } else if (name == "trade-update") {
            EXPECT_EQ(keys(p), (Keys{"time", "price", "size", "exchange"}));
            ++trades;
        } else if (name == "depth-update") {
            EXPECT_EQ(keys(p), (Keys{"bids", "asks", "spread", "best_bid", "best_ask", "update_count",
                                     "pressure", "pressure_z", "cumulative_delta", "upticks", "downticks"}));
            for (const auto* side : {&p["bids"], &p["asks"]}) {
                for (const auto& level : *side) {
                    EXPECT_EQ(keys(level), (Keys{"price", "total_size", "exchanges"}));
                    for (const auto& pair : level["exchanges"]) {
                        EXPECT_TRUE(pair.is_array() && pair.size() == 2 && pair[0].is_string() &&
                                    pair[1].is_number_integer());
                    }
                }
            }
            EXPECT_GE(p["update_count"].get<std::uint64_t>(), last_count);
            last_count = p["update_count"].get<std::uint64_t>();
        } else {
            ADD_FAILURE() << "unexpected event " << line;
        }
    }
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "company-info");
    EXPECT_EQ(names[1], "connection-status");
    EXPECT_EQ(names.back(), "connection-status");
    EXPECT_NE(run.out.find(R"({"event":"connection-status","payload":{"connected":true,"symbol":"AAPL","ibkr_rows":10}})"),
              std::string::npos);
    EXPECT_NE(run.out.rfind(R"({"event":"connection-status","payload":{"connected":false,"symbol":"AAPL","ibkr_rows":10}})"),
              std::string::npos);
    EXPECT_GT(trades, 0u);
    EXPECT_GT(last_count, 0u);
    EXPECT_LE(last_count, kRecords);
}

}  // namespace
