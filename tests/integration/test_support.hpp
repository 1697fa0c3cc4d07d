// Helpers shared by the integration tests: running a coroutine on a runtime
// with a bounded wait, the next items of a stream's queue, a simulator on an
// ephemeral loopback port and its address, log lines, a client's book
// against the simulator's.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "core/log.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "tws-sim/sim_server.hpp"

namespace test_support {

// Runs `aw` on the runtime and waits at most `limit` for its result.
template <class T>
T run(tapewell::rt::Runtime& runtime, asio::awaitable<T> aw,
      std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = asio::co_spawn(runtime.executor(), std::move(aw), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " s";
        std::abort();  // the coroutine still references the test's objects
    }
    return future.get();
}

inline void run(tapewell::rt::Runtime& runtime, asio::awaitable<void> aw,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = asio::co_spawn(runtime.executor(), std::move(aw), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " s";
        std::abort();
    }
    future.get();
}

// Receives `n` items of `rx`, or fewer if the queue ends first.
// Takes items until `done` holds for the ones taken (or the queue ends).
template <class T, class Done>
asio::awaitable<std::vector<T>> take_until(tapewell::rt::QueueReceiver<T>& rx, Done done) {
    std::vector<T> out;
    std::optional<T> item;  // outside the loop: see the note in streams.cpp
    bool ended = false;
    while (!ended && !done(out)) {
        item = co_await rx.recv();
        if (item) {
            out.push_back(std::move(*item));
        } else {
            ended = true;
        }
    }
    co_return out;
}

template <class T>
asio::awaitable<std::vector<T>> take(tapewell::rt::QueueReceiver<T>& rx, std::size_t n) {
    auto taking = take_until(rx, [n](const std::vector<T>& out) { return out.size() >= n; });
    co_return co_await std::move(taking);
}

// "127.0.0.1:<port>", as the client's log lines and errors name a TWS.
inline std::string addr(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A started simulator.
struct Sim {
    explicit Sim(tapewell::sim::SimOptions options = {}) : server(std::move(options)) {
        auto started = server.start();
        if (!started.ok()) throw std::runtime_error(started.error().text);
        port = *started;
    }
    tapewell::sim::SimServer server;
    std::uint16_t port = 0;
};

// The messages of the captured log lines of one target, in order: the part
// after "<target>: ".
inline std::vector<std::string> messages(const std::string& text, const std::string& target) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    const std::string marker = " " + target + ": ";
    while (std::getline(in, line)) {
        auto at = line.find(marker);
        if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
}

// Lines with their level, "LEVEL message", for one target. TWS's farm
// notices ("TWS notice ...") arrive whenever TWS sends them, so they are left
// out to keep the sequences the tests check deterministic.
inline std::vector<std::string> leveled(const std::string& text, const std::string& target) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    static const std::regex re(R"(^\S+Z +(\w+) (\S+): (.*)$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, re) && m[2] == target &&
            m[3].str().rfind("TWS notice ", 0) != 0) {
            out.push_back(m[1].str() + " " + m[3].str());
        }
    }
    return out;
}

// Whether `book` holds exactly the simulator's rows, position by position
// (sizes as whole shares); the message names the first difference.
inline ::testing::AssertionResult book_matches(const tapewell::DepthBook& book,
                                               const tapewell::sim::SimBook& expected) {
    const auto side = [](const char* name, const tapewell::DepthBook::Side& rows,
                         const std::vector<tapewell::sim::SimBookRow>& want) -> std::string {
        if (rows.size() != want.size()) {
            return std::string(name) + ": " + std::to_string(rows.size()) +
                   " rows, the simulator has " + std::to_string(want.size());
        }
        for (const auto& w : want) {
            const auto* mine = rows.find(w.position);
            const tapewell::DepthRow expected_row{w.market_maker, w.price,
                                                  static_cast<std::int64_t>(w.size)};
            if (mine == nullptr || !(*mine == expected_row)) {
                std::ostringstream out;
                out << name << " position " << w.position << ": the simulator has "
                    << w.market_maker << " " << w.price << " x " << w.size << ", the book "
                    << (mine ? mine->market_maker.str() + " " + std::to_string(mine->price) +
                                   " x " + std::to_string(mine->size)
                             : std::string("nothing"));
                return out.str();
            }
        }
        return {};
    };
    std::string diff = side("bids", book.bids(), expected.bids);
    if (diff.empty()) diff = side("asks", book.asks(), expected.asks);
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff;
}

}  // namespace test_support
