// UTF-8, the one set of rules for every text the program reads, writes or
// cuts: encoding one code point (the wire codec's \uXXXX escapes, the symbol
// rules' upper-casing), decoding one character (the log's escaping, the JSON
// writer, the symbol rules, the simulator's \uXXXX escaper), whether a text is
// UTF-8 at all, and where a text may be cut without splitting a character
// (the codec's bounded texts, a peer's answer shown in a log line).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tapewell {

// Appends cp as UTF-8. cp must be at most 0x10FFFF; the caller decides what a
// surrogate means (the codec pairs them first, the symbol rules never make one).
inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One character read from UTF-8: its code point and how many bytes it takes.
struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;  // 1..4; 0: the bytes there are no character
    bool operator==(const Utf8Char&) const = default;
};

// Whether `byte` continues a character (10xxxxxx) rather than starting one.
constexpr bool is_utf8_continuation(char byte) noexcept {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The character at the start of `text`, when the bytes there are a
// well-formed one: the shortest form of a code point up to U+10FFFF that is
// not a surrogate (U+D800..U+DFFF), with all its continuation bytes. Anything
// else (an empty text, a stray continuation byte, a byte that starts no
// character, an overlong form, a surrogate, a code point above U+10FFFF, a
// character cut short or interrupted) gives length 0 and code point 0, and
// says nothing of the bytes after the first: a caller deals with that one
// byte (escapes, replaces or keeps it) and decodes again at the next, so a
// bad byte never takes a good character after it along.
constexpr Utf8Char decode_utf8(std::string_view text) noexcept {
    if (text.empty()) return {};
    const auto byte = [text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t shortest = 0;  // the least code point that needs `length` bytes
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1Fu, shortest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0Fu, shortest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07u, shortest = 0x10000;
    } else {
        return {};  // a continuation byte, or C0, C1, F5..FF, which start nothing
    }
    if (text.size() < length) return {};
    for (std::size_t k = 1; k < length; ++k) {
        if (!is_utf8_continuation(text[k])) return {};
        cp = (cp << 6) | (byte(k) & 0x3Fu);
    }
    if (cp < shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, length};
}

// Whether all of `text` is well-formed UTF-8 (decode_utf8 reads it to the end).
constexpr bool is_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t length = decode_utf8(text).length;
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

// How many leading bytes of `text` a cut to at most `max_bytes` keeps without
// ending inside a character: all of them when they fit; else max_bytes,
// moved back over continuation bytes to the first byte of the character the
// cut would split. A character is at most four bytes, so it moves back at
// most three: bytes that are no UTF-8 (a run of stray continuation bytes)
// lose at most three more.
constexpr std::size_t utf8_cut(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text.size();
    std::size_t n = max_bytes;
    for (int back = 0; back < 3 && n > 0 && is_utf8_continuation(text[n]); ++back) --n;
    return n;
}

}  // namespace tapewell
