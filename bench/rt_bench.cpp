// Throughput of the bounded queue between a producer coroutine and a consumer
// coroutine, each a task on a 2-thread runtime, queue capacity 1000.
//
//   single   consumer awaits recv() per item
//   batched  consumer drains with try_recv_batch() and waits with wait_readable()
//   polled   consumer takes single items with try_recv() and waits with
//            wait_readable() (the shape of a priority-polling loop)
//
// Against it, the same work through Asio's own bounded channel
// (asio::experimental::concurrent_channel, capacity 1000):
//
//   channel single  consumer awaits async_receive() per item
//   channel polled  consumer takes items with try_receive() and awaits
//                   async_receive() only when none is ready
//
// Both producers offer each item with try_send() and await a send only when
// the buffer is full. The channel has no end that lets the receiver drain
// what is buffered (close() discards it), so its consumer counts the items
// instead of waiting for the end.
//
// Items are either 8-byte integers or 64-byte depth-like records (a short
// market-maker string kept inside the small-string buffer, so moving one
// allocates nothing). Figures are items per second, wall clock.
#include <benchmark/benchmark.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace {

using tapewell::rt::QueueReceiver;
using tapewell::rt::QueueSender;

constexpr std::size_t kCapacity = 1000;
constexpr std::int64_t kItemsPerRun = 1 << 20;

struct Record {
    std::int32_t position = 0;
    std::string market_maker;
    std::int32_t operation = 0;
    std::int32_t side = 0;
    double price = 0;
    std::int64_t size = 0;
};

template <class T>
T make_item(std::int64_t i) {
    if constexpr (std::is_same_v<T, Record>)
        return Record{static_cast<std::int32_t>(i % 10),
                      "NSDQ",
                      1,
                      static_cast<std::int32_t>(i & 1),
                      100.0 + static_cast<double>(i % 100) * 0.01,
                      i};
    else
        return static_cast<T>(i);
}

template <class T>
std::int64_t key(const T& item) {
    if constexpr (std::is_same_v<T, Record>)
        return item.size;
    else
        return static_cast<std::int64_t>(item);
}

// Offers each item with try_send() and awaits send() only when the queue is
// full, as the TWS client's reader does.
template <class T>
asio::awaitable<void> produce(QueueSender<T> tx, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        T item = make_item<T>(i);
        if (!tx.try_send(item)) {  // moved from only on success
            auto send = tx.send(std::move(item));
            co_await std::move(send);
        }
    }
}

enum class Mode { Single, Batched, Polled };

template <class T>
asio::awaitable<void> consume(QueueReceiver<T> rx, Mode mode, std::promise<std::int64_t>& done) {
    std::int64_t count = 0;
    std::int64_t checksum = 0;
    if (mode == Mode::Single) {
        for (;;) {
            std::optional<T> item = co_await rx.recv();
            if (!item) break;
            checksum += key(*item);
            ++count;
        }
    } else if (mode == Mode::Batched) {
        std::vector<T> batch;
        for (;;) {
            batch.clear();
            if (rx.try_recv_batch(batch, kCapacity) == 0) {
                if (rx.ended()) break;
                co_await rx.wait_readable();
                continue;
            }
            for (const T& item : batch) checksum += key(item);
            count += static_cast<std::int64_t>(batch.size());
        }
    } else {
        for (;;) {
            if (auto item = rx.try_recv()) {
                checksum += key(*item);
                ++count;
                continue;
            }
            if (rx.ended()) break;
            co_await rx.wait_readable();
        }
    }
    benchmark::DoNotOptimize(checksum);
    done.set_value(count);
}

template <class T>
void BM_Queue(benchmark::State& state) {
    const auto mode = static_cast<Mode>(state.range(0));
    tapewell::rt::Runtime rt(2);
    for (auto _ : state) {
        auto [tx, rx] = tapewell::rt::make_bounded_queue<T>(kCapacity);
        std::promise<std::int64_t> done;
        auto result = done.get_future();
        tapewell::rt::spawn_detached(rt.executor(), consume<T>(std::move(rx), mode, done),
                                     "consumer");
        tapewell::rt::spawn_detached(rt.executor(), produce<T>(std::move(tx), kItemsPerRun),
                                     "producer");
        if (result.get() != kItemsPerRun) state.SkipWithError("items lost");
    }
    state.SetItemsProcessed(state.iterations() * kItemsPerRun);
}

// The three receive modes, timed in real time (two threads take part).
void queue_modes(benchmark::internal::Benchmark* b) {
    b->ArgName("mode(0=single,1=batched,2=polled)")->Arg(0)->Arg(1)->Arg(2);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_TEMPLATE(BM_Queue, std::int64_t)->Apply(queue_modes);
BENCHMARK_TEMPLATE(BM_Queue, Record)->Apply(queue_modes);

// ---------------------------------------------------------------- channel

template <class T>
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

template <class T>
asio::awaitable<void> produce_channel(Channel<T>& ch, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        T item = make_item<T>(i);
        if (!ch.try_send(asio::error_code{}, std::move(item))) {  // moved from only on success
            auto send = ch.async_send(asio::error_code{}, std::move(item), asio::use_awaitable);
            co_await std::move(send);
        }
    }
}

template <class T>
asio::awaitable<void> consume_channel(Channel<T>& ch, std::int64_t n, Mode mode,
                                      std::promise<std::int64_t>& done) {
    std::int64_t count = 0;
    std::int64_t checksum = 0;
    while (count < n) {
        if (mode == Mode::Polled) {
            const bool took = ch.try_receive([&](asio::error_code, T item) {
                checksum += key(item);
                ++count;
            });
            if (took) continue;
        }
        auto receive = ch.async_receive(asio::use_awaitable);
        T item = co_await std::move(receive);
        checksum += key(item);
        ++count;
    }
    benchmark::DoNotOptimize(checksum);
    done.set_value(count);
}

template <class T>
void BM_Channel(benchmark::State& state) {
    const auto mode = static_cast<Mode>(state.range(0));
    tapewell::rt::Runtime rt(2);
    for (auto _ : state) {
        Channel<T> ch(rt.executor(), kCapacity);
        std::promise<std::int64_t> done;
        auto result = done.get_future();
        tapewell::rt::spawn_detached(rt.executor(),
                                     consume_channel<T>(ch, kItemsPerRun, mode, done), "consumer");
        tapewell::rt::spawn_detached(rt.executor(), produce_channel<T>(ch, kItemsPerRun),
                                     "producer");
        if (result.get() != kItemsPerRun) state.SkipWithError("items lost");
        // The producer's last send completed before the consumer took the
        // last item; the channel outlives both coroutines' use of it.
    }
    state.SetItemsProcessed(state.iterations() * kItemsPerRun);
}

void channel_modes(benchmark::internal::Benchmark* b) {
    b->ArgName("mode(0=single,2=polled)")->Arg(0)->Arg(2);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_TEMPLATE(BM_Channel, std::int64_t)->Apply(channel_modes);
BENCHMARK_TEMPLATE(BM_Channel, Record)->Apply(channel_modes);

}  // namespace

BENCHMARK_MAIN();
