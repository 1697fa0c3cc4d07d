// TWS errors that end a market-data request while the connection lives: TWS
// refused the request or stopped serving it, and sends nothing more for it.
// The reader forgets such a request (no cancel is owed to TWS) and the
// request's error is the last item of its subscription. Every other error
// for a request (10090 "part of the data is not subscribed", 317 book reset,
// ...) leaves it running.
#pragma once

namespace tapewell::ibkr {

// 200 no security definition, 309 too many depth requests, 316 depth halted
// (re-subscribe), 320..322 request not read / not valid / not processed
// (e.g. a duplicate id), 354 not subscribed, 10089 / 10168 / 10186 needs a
// market data subscription, 10092 no depth for this security type and
// exchange, 10197 no data during a competing live session.
constexpr bool ends_depth_request(int code) {
    switch (code) {
        case 200:
        case 309:
        case 316:
        case 320:
        case 321:
        case 322:
        case 354:
        case 10089:
        case 10092:
        case 10168:
        case 10186:
        case 10197:
            return true;
        default:
            return false;
    }
}

// 200 no security definition, 320..322 request not read / not valid / not
// processed, 354 not subscribed, 10189 tick-by-tick request failed (the
// reason is appended to the text), 10190 too many tick-by-tick requests,
// 10197 no data during a competing live session.
constexpr bool ends_tick_by_tick_request(int code) {
    switch (code) {
        case 200:
        case 320:
        case 321:
        case 322:
        case 354:
        case 10189:
        case 10190:
        case 10197:
            return true;
        default:
            return false;
    }
}

}  // namespace tapewell::ibkr
