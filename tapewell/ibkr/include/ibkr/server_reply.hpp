// What the server sends first, read during the handshake: its reply to the
// hello (version and connection time, or a redirect to another address), any
// frame that came before that reply, or bytes that show the peer is not TWS
// at all (a web server answering with text). Pure functions over bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tapewell::ibkr {

// The reply to the hello: the negotiated version and the connection time
// (cut to wire::kMaxNameText).
struct VersionReply {
    int server_version = 0;
    std::string connection_time;
};

// A reply with a negative version: TWS asks the client to connect to
// `address` (as sent, unchecked, cut to wire::kMaxLongText) instead.
struct RedirectReply {
    std::string address;
};

// Any other frame (an unsolicited message that arrived before the reply).
struct OtherFrame {};

using FirstFrame = std::variant<VersionReply, RedirectReply, OtherFrame>;

// The reply to the hello is a frame of exactly two fields whose first is an
// integer (an optional '-' and digits, within int); every other payload is an
// OtherFrame.
FirstFrame classify_first_frame(std::string_view payload);

// When the first bytes a server sent cannot start a TWS frame because they
// look like text (four printable ASCII characters, tabs or line ends, as in
// "HTTP/1.1 400 Bad Request\r\n"), their first line, at most kAnswerLineMax
// bytes, made printable; nothing otherwise or with fewer than four bytes.
inline constexpr std::size_t kAnswerLineMax = 80;
std::optional<std::string> text_answer_line(std::string_view first_bytes);

// Whether `first_bytes` hold the whole first line text_answer_line() would
// show (a line end, or kAnswerLineMax bytes); until then more bytes may
// still complete it.
bool answer_line_complete(std::string_view first_bytes);

// `text` cut to at most `max_bytes` (never inside a UTF-8 character:
// utf8_cut, core/utf8.hpp), with
// control bytes written as \xNN, for display of text that came from outside.
std::string printable(std::string_view text, std::size_t max_bytes);

}  // namespace tapewell::ibkr
