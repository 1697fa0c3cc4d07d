// Result<T>: a value or an Error with a display text. Expected failures (bad
// bytes from the network, a refused request, a closed connection) travel as
// values; exceptions are for bugs and are caught at the top of each coroutine.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tapewell {

// What an error means, for callers that act on it: they branch on the kind,
// never on the wording of the text. Which TWS error codes are of which kind
// is said in one place, ibkr/message_router.hpp (tws_error_kind).
enum class ErrorKind {
    Other,           // nothing more specific is known
    NotFound,        // no such thing (e.g. no security definition for the symbol)
    LimitReached,    // an account limit on open requests was reached
    NoPermission,    // no market data subscription or permission for the data asked for
    NotSupported,    // not offered for this security type or exchange
    InvalidRequest,  // the peer could not read, validate or process the request
    Interrupted,     // the data stopped and must be requested again
    NotConnected,    // not connected: of no use until the connection is made again
    PartialData,     // some exchanges need permissions; data still flows
    DelayedData,     // delayed instead of live data
    ClientIdInUse,   // the client id is taken
};

// An error with its display text and kind. The text is what callers show or
// log; it carries its own context (message id, field index, the bad value).
struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Other;
};

template <class T>
class [[nodiscard]] Result {
  public:
    // An error with no text of its own; needed where a library default-constructs
    // results (e.g. co_spawn of a coroutine returning a Result).
    Result() : v_(std::in_place_index<1>, Error{"no result"}) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() {
    return Unit{};
}

}  // namespace tapewell
