// What the depth stream of a symbol carries: row changes, resets of the
// whole book, and, as its last item, TWS's refusal of the request.
#pragma once

#include <string>
#include <variant>

#include "core/book.hpp"
#include "core/result.hpp"

namespace tapewell::ibkr {

// The TWS error code of a book reset.
inline constexpr int kMarketDepthResetCode = 317;

// TWS reset the book (error 317): every row is stale; empty the book before
// applying any later record.
struct DepthReset {
    bool operator==(const DepthReset&) const = default;
};

// TWS refused or ended the depth request while the connection lives (an error
// for the request such as 200, 309, 316, 354, 10089, 10092, 10168, 10186, 10197,
// 320..322: route_error() says RequestEnded). The last item of a depth stream;
// the session ends on it. `kind` says what it means, `message` is TWS's own
// text and `text` the display text "TWS error <code>: <message>".
struct DepthRefused {
    int code = 0;
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    std::string text;
    bool operator==(const DepthRefused&) const = default;
};

using DepthStreamItem = std::variant<DepthUpdate, DepthReset, DepthRefused>;

}  // namespace tapewell::ibkr
