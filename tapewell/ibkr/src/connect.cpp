#include "ibkr/connect.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "core/log.hpp"

namespace tapewell::ibkr {

namespace {

std::int32_t wrapping_add(std::int32_t id, std::uint32_t n) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + n);
}

// Only these failures say that another client id may succeed.
bool another_id_may_do(ConnectFailure failure) {
    return failure == ConnectFailure::ClientIdInUse ||
           failure == ConnectFailure::ClosedDuringHandshake;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TwsClient>>> connect(const Args& args,
                                                            ConnectOptions options) {
    constexpr std::uint32_t kAttempts = 10;
    const auto log = log::ibkr();
    const auto executor = co_await asio::this_coro::executor;
    const std::string address = fmt::format("{}:{}", args.host, args.port);

    // Outside the loop: GCC 12 destroys loop-scoped coroutine locals twice
    // when a `continue` follows a co_await.
    ConnectResult result;
    for (std::uint32_t attempt = 0;; ++attempt) {
        const std::int32_t id = wrapping_add(args.client_id, attempt);
        const std::string suffix =
            attempt == 0 ? std::string() : fmt::format(", retry {}/{}", attempt + 1, kAttempts);
        log->info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);

        result = co_await TwsClient::connect(executor, args.host, args.port, id, options);
        if (result.ok()) {
            if (attempt > 0) {
                log->warn("Connected with alternate client_id={} (original {} was in use)", id,
                          args.client_id);
            } else {
                log->info("Connected to IBKR at {}", address);
            }
            co_return std::move(result.client);
        }
        if (attempt + 1 < kAttempts && another_id_may_do(result.failure)) {
            log->warn("Client ID {} in use, trying {}", id, wrapping_add(id, 1));
            continue;
        }
        co_return std::move(result.error);
    }
}

}  // namespace tapewell::ibkr
