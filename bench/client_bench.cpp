// The broker link end to end on loopback: the simulator's firehose through
// the TWS client, the depth task and its bounded queue, drained as fast as it
// fills. Against it, the bare floor of the same stream: a blocking socket
// that only cuts frames and counts the depth messages. Their ratio shows how
// much of the link's cost is the socket and how much is our code.
//
// Each benchmark streams kRecords depth records once (one iteration) and
// reports records per second in real time; the simulator runs in the same
// process on its own thread, as it would on the other core.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/wire.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/contract.hpp"
#include "ibkr/streams.hpp"
#include "rt/runtime.hpp"
#include "tws-sim/sim_server.hpp"

namespace {

using namespace tapewell;
namespace wire = tapewell::ibkr::wire;

constexpr std::uint64_t kRecords = 2'000'000;

int id_of(std::string_view payload) {
    auto id = wire::message_id(payload);
    return id.ok() ? *id : 0;
}

struct Firehose {
    Firehose() : server(options()) {
        auto started = server.start();
        if (!started.ok()) {
            std::fprintf(stderr, "simulator: %s\n", started.error().text.c_str());
            std::exit(1);
        }
        port = *started;
    }
    static sim::SimOptions options() {
        sim::SimOptions o;
        o.firehose = true;
        o.firehose_count = kRecords;
        sim::disable_limits(o);
        return o;
    }
    sim::SimServer server;
    std::uint16_t port = 0;
};

// Connects, subscribes and drains the depth queue until the stream ends.
asio::awaitable<std::uint64_t> drain(std::uint16_t port) {
    Args args;
    args.host = "127.0.0.1";
    args.port = port;
    auto connected = co_await ibkr::connect(args);
    if (!connected.ok()) {
        std::fprintf(stderr, "connect: %s\n", connected.error().text.c_str());
        std::exit(1);
    }
    auto rx = ibkr::subscribe_depth(std::move(connected).value(), "AAPL", 10);
    std::uint64_t records = 0;
    std::vector<ibkr::DepthStreamItem> batch;
    bool ended = false;
    while (!ended) {
        batch.clear();
        if (rx.try_recv_batch(batch, 1024) > 0) {
            records += batch.size();
        } else if (rx.ended()) {
            ended = true;
        } else {
            co_await rx.wait_readable();
        }
        if (records >= kRecords) ended = true;
    }
    co_return records;
}

void BM_ClientDepthQueueDrained(benchmark::State& state) {
    for (auto _ : state) {
        log::Capture quiet(false);  // the connect and stream lines stay out of the table
        Firehose sim;
        rt::Runtime runtime;
        const auto start = std::chrono::steady_clock::now();
        auto records = asio::co_spawn(runtime.executor(), drain(sim.port), asio::use_future).get();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        state.counters["records"] = static_cast<double>(records);
        state.counters["records/s"] = static_cast<double>(records) / took.count();
    }
}
BENCHMARK(BM_ClientDepthQueueDrained)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor: handshake by hand, then read and cut frames, counting depth.
void BM_SocketFramesOnly(benchmark::State& state) {
    for (auto _ : state) {
        log::Capture quiet(false);
        Firehose sim;
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), sim.port});
        const auto start = std::chrono::steady_clock::now();
        asio::write(socket, asio::buffer(wire::encode_client_hello()));
        wire::FrameReader reader;
        std::vector<char> buf(256 * 1024);
        int version = 0;
        std::uint64_t records = 0;
        bool subscribed = false;
        while (records < kRecords) {
            const auto n = socket.read_some(asio::buffer(buf));
            reader.feed(buf.data(), n);
            for (;;) {
                auto next = reader.next();
                if (!next.ok() || !*next) break;
                const auto payload = **next;
                if (version == 0) {
                    version = wire::decode_server_hello(payload).value().server_version;
                    asio::write(socket, asio::buffer(wire::encode_start_api(1).value()));
                } else if (!subscribed && id_of(payload) == 9) {  // NEXT_VALID_ID
                    subscribed = true;
                    auto req = wire::encode_req_mkt_depth(version, 1, ibkr::stock_contract("AAPL"),
                                                          10, true);
                    asio::write(socket, asio::buffer(req.value()));
                } else if (id_of(payload) == 13) {  // MARKET_DEPTH_L2
                    ++records;
                }
            }
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        state.counters["records/s"] = static_cast<double>(records) / took.count();
    }
}
BENCHMARK(BM_SocketFramesOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
