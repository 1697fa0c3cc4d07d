#include "ibkr/server_reply.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/utf8.hpp"
#include "core/wire.hpp"

namespace tapewell::ibkr {

namespace {

bool is_text_byte(unsigned char c) {
    return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

FirstFrame classify_first_frame(std::string_view payload) {
    // Two NUL-terminated fields: "<version>\0<second>\0".
    const auto first_end = payload.find('\0');
    if (first_end == std::string_view::npos || payload.empty() || payload.back() != '\0') {
        return OtherFrame{};
    }
    const std::string_view rest = payload.substr(first_end + 1);
    if (rest.empty() || rest.find('\0') != rest.size() - 1) return OtherFrame{};
    const std::string_view first = payload.substr(0, first_end);
    const std::string_view second = rest.substr(0, rest.size() - 1);
    int version = 0;
    const char* end = first.data() + first.size();
    // from_chars takes '-' but not '+', and no space: an integer as TWS writes it.
    const auto [ptr, ec] = std::from_chars(first.data(), end, version);
    if (first.empty() || ec != std::errc() || ptr != end) return OtherFrame{};
    if (version < 0) return RedirectReply{wire::cut_text(second, wire::kMaxLongText)};
    return VersionReply{version, wire::cut_text(second, wire::kMaxNameText)};
}

std::optional<std::string> text_answer_line(std::string_view first_bytes) {
    if (first_bytes.size() < 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!is_text_byte(static_cast<unsigned char>(first_bytes[i]))) return std::nullopt;
    }
    const std::string_view line = first_bytes.substr(0, first_bytes.find_first_of("\r\n"));
    return printable(line, kAnswerLineMax);
}

bool answer_line_complete(std::string_view first_bytes) {
    return first_bytes.find_first_of("\r\n") != std::string_view::npos ||
           first_bytes.size() >= kAnswerLineMax;
}

std::string printable(std::string_view text, std::size_t max_bytes) {
    text = text.substr(0, utf8_cut(text, max_bytes));
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02X}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace tapewell::ibkr
