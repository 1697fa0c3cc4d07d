#include "lib/symbol.hpp"

#include <locale.h>

#include <array>
#include <clocale>
#include <cwctype>
#include <optional>

#include "core/utf8.hpp"

namespace tapewell::gui {

namespace {

// Decodes one UTF-8 sequence at text[i]; nullopt when it is not valid.
std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char b0 = byte(0);
    auto cont = [&](std::size_t k) { return i + k < text.size() && (byte(k) & 0xC0) == 0x80; };
    char32_t cp = 0;
    std::size_t n = 0;
    if (b0 < 0x80) {
        cp = b0;
        n = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        cp = (char32_t{b0} & 0x1F) << 6 | (char32_t{byte(1)} & 0x3F);
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        cp = (char32_t{b0} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 |
             (char32_t{byte(2)} & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        n = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = (char32_t{b0} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
             (char32_t{byte(2)} & 0x3F) << 6 | (char32_t{byte(3)} & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return std::nullopt;
        n = 4;
    } else {
        return std::nullopt;
    }
    i += n;
    return cp;
}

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
    std::size_t end = text.size();
    // Leading: decode forward while the characters are white space.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = i;
        auto cp = decode(text, next);
        if (!cp || !is_unicode_whitespace(*cp)) break;
        i = next;
        begin = i;
    }
    // Trailing: walk all characters, remembering where the last non-space ends.
    std::size_t last_end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t next = i;
        auto cp = decode(text, next);
        if (!cp) {
            next = i + 1;  // an invalid byte counts as content
            last_end = next;
        } else if (!is_unicode_whitespace(*cp)) {
            last_end = next;
        }
        i = next;
    }
    end = last_end;
    return std::string(text.substr(begin, end - begin));
}

std::string to_upper_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = i;
        auto cp = decode(text, next);
        if (!cp) {
            out.push_back(text[i]);  // not UTF-8: copied unchanged
            ++i;
            continue;
        }
        i = next;
        if (const char* special = special_upper(*cp)) {
            out.append(special);
        } else {
            append_utf8(out, static_cast<std::uint32_t>(simple_upper(*cp)));
        }
    }
    return out;
}

std::string normalize_symbol(std::string_view text) {
    return to_upper_unicode(trim_unicode_whitespace(text));
}

bool has_control_or_invalid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto cp = decode(text, i);
        if (!cp) return true;
        if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp <= 0x9F)) return true;
    }
    return false;
}

}  // namespace tapewell::gui
