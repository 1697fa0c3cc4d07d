// What the depth stream of a symbol carries: row changes, and resets of the
// whole book.
#pragma once

#include <string>
#include <variant>

#include "book.hpp"

namespace tapewell::ibkr {

// The TWS error code of a book reset.
inline constexpr int kMarketDepthResetCode = 317;

// TWS reset the book (error 317): every row is stale; empty the book before
// applying any later record.
struct DepthReset {
    bool operator==(const DepthReset&) const = default;
};

struct DepthRefused {
    int code = 0;
    std::string text;
    bool operator==(const DepthRefused&) const = default;
};

using DepthStreamItem = std::variant<DepthUpdate, DepthReset, DepthRefused>;

}  // namespace tapewell::ibkr
