// connect: opens the session's TWS connection, moving on through up to ten
// consecutive client ids while TWS reports the id in use.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "core/config.hpp"
#include "core/result.hpp"
#include "ibkr/client.hpp"

namespace tapewell::ibkr {

// Connects to args.host:args.port starting at args.client_id. A failure of
// kind ClientIdInUse or ClosedDuringHandshake (see TwsClient::connect) moves
// on to the next id (wrapping in 32 bits) without a pause, for ten attempts
// at most; any other failure, and the tenth attempt's, is returned at once
// with its text unchanged. Logs under
// tapewell::ibkr:
//   INFO "Connecting to IBKR at {} (client_id={}{})"  (suffix ", retry N/10")
//   WARN "Client ID {} in use, trying {}"
//   INFO "Connected to IBKR at {}" / WARN "Connected with alternate client_id={} (original {} was
//   in use)"
// Keeps no state between calls. Runs on the caller's executor.
asio::awaitable<Result<std::shared_ptr<TwsClient>>> connect(const Args& args,
                                                            ConnectOptions options = {});

}  // namespace tapewell::ibkr
