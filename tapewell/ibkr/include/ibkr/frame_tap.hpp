// FrameTap: a copy of one TWS connection's traffic for whoever records it.
//
// A connection given a tap (ConnectOptions::frame_tap) tells it, in order:
// on_open once the handshake has succeeded (before any on_frame), then
// on_frame for every message that arrives afterwards, on_read_done after the
// messages of one socket read, and on_request for each market-data or
// contract-details request it sends. A failed connection attempt tells the
// tap nothing.
//
// on_frame and on_read_done run on the connection's reader, on_request on
// the caller of the request: an implementation is thread-safe and never
// blocks (a recorder gathers a read's bytes and hands them over once per
// read).
#pragma once

#include <cstdint>
#include <string_view>

namespace tapewell::ibkr {

enum class TappedRequest { MarketDepth, TickByTick, ContractDetails };

class FrameTap {
  public:
    virtual ~FrameTap() = default;
    // The handshake succeeded at `server_version`.
    virtual void on_open(int server_version) = 0;
    // One message payload (the bytes after the length prefix) and when its
    // socket read completed, in ns since the Unix epoch (wall clock); the
    // messages of one read share a time.
    virtual void on_frame(std::string_view payload, std::int64_t arrival_ns) = 0;
    // The messages of one read have all been passed to on_frame; also called
    // right after an ERR_MSG, which may end the session before the read is
    // done (the messages before it are then whole).
    virtual void on_read_done() {}
    // A request for `symbol` (the contract's symbol; empty for a lookup by
    // contract id) is about to be sent with `req_id` (`rows`: the depth rows
    // asked for by a MarketDepth request, 0 for the others); its answers can
    // only follow this call.
    virtual void on_request(TappedRequest kind, int req_id, int rows, std::string_view symbol) = 0;
};

}  // namespace tapewell::ibkr
