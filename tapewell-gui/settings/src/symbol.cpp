#include "settings/symbol.hpp"

#include <locale.h>

#include <array>
#include <clocale>
#include <cwctype>

#include "core/utf8.hpp"

namespace tapewell::gui {

namespace {

bool is_unicode_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Upper-case mappings that turn one character into several.
const char* special_upper(char32_t cp) {
    switch (cp) {
        case 0x00DF:
            return "SS";  // ß
        case 0x0149:
            return "\u02BCN";  // ŉ
        case 0x01F0:
            return "J\u030C";  // ǰ
        case 0x0587:
            return "\u0535\u0552";  // և
        case 0xFB00:
            return "FF";
        case 0xFB01:
            return "FI";
        case 0xFB02:
            return "FL";
        case 0xFB03:
            return "FFI";
        case 0xFB04:
            return "FFL";
        case 0xFB05:
            return "ST";
        case 0xFB06:
            return "ST";
        default:
            return nullptr;
    }
}

// Simple one-to-one mappings come from the C.UTF-8 locale's tables, used
// through a locale object of our own so that no process-wide setting changes.
locale_t utf8_ctype() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

char32_t simple_upper(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 0x20 : cp;
    if (locale_t loc = utf8_ctype()) {
        return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    }
    return cp;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    // Leading: decode forward while the characters are white space.
    while (begin < text.size()) {
        const Utf8Char c = decode_utf8(text.substr(begin));
        if (c.length == 0 || !is_unicode_whitespace(c.code_point)) break;
        begin += c.length;
    }
    // Trailing: walk all characters, remembering where the last non-space ends.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const Utf8Char c = decode_utf8(text.substr(i));
        i += c.length == 0 ? 1 : c.length;  // an invalid byte counts as content
        if (c.length == 0 || !is_unicode_whitespace(c.code_point)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string to_upper_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text.substr(i));
        if (c.length == 0) {
            out.push_back(text[i]);  // not UTF-8: copied unchanged
            ++i;
            continue;
        }
        i += c.length;
        if (const char* special = special_upper(c.code_point)) {
            out.append(special);
        } else {
            append_utf8(out, static_cast<std::uint32_t>(simple_upper(c.code_point)));
        }
    }
    return out;
}

std::string normalize_symbol(std::string_view text) {
    return to_upper_unicode(trim_unicode_whitespace(text));
}

bool has_control_or_invalid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text.substr(i));
        if (c.length == 0) return true;
        const char32_t cp = c.code_point;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;
        i += c.length;
    }
    return false;
}

}  // namespace tapewell::gui
