#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/wire.hpp"

using namespace tapewell;
using namespace std::string_literals;

TEST(Utf8, DecodesOneWellFormedCharacterAndNothingElse) {
    const struct {
        const char* what;
        std::string bytes;
        char32_t code_point;  // 0 and length 0: not a character
        std::size_t length;
    } cases[] = {
        {"ASCII", "A", 0x41, 1},
        {"NUL", "\0"s, 0, 1},
        {"only the first character", "Ab", 0x41, 1},
        {"2 bytes: the first", "\xC2\x80", 0x80, 2},
        {"2 bytes", "\xC3\xA9!", 0xE9, 2},
        {"2 bytes: the last", "\xDF\xBF", 0x7FF, 2},
        {"3 bytes: the first", "\xE0\xA0\x80", 0x800, 3},
        {"3 bytes", "\xE2\x82\xAC", 0x20AC, 3},
        {"3 bytes: before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
        {"3 bytes: after the surrogates", "\xEE\x80\x80", 0xE000, 3},
        {"3 bytes: the last", "\xEF\xBF\xBF", 0xFFFF, 3},
        {"4 bytes: the first", "\xF0\x90\x80\x80", 0x10000, 4},
        {"4 bytes", "\xF0\x9F\x93\x88", 0x1F4C8, 4},
        {"4 bytes: U+10FFFF", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"empty", "", 0, 0},
        {"stray continuation byte", "\x80", 0, 0},
        {"stray continuation byte, last",
         "\xBF"
         "A",
         0, 0},
        {"overlong 2 bytes (C0)", "\xC0\xAF", 0, 0},
        {"overlong 2 bytes (C1)", "\xC1\xBF", 0, 0},
        {"overlong 3 bytes", "\xE0\x9F\xBF", 0, 0},
        {"overlong 4 bytes", "\xF0\x8F\xBF\xBF", 0, 0},
        {"surrogate, high", "\xED\xA0\x80", 0, 0},
        {"surrogate, low", "\xED\xBF\xBF", 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"lead F5", "\xF5\x80\x80\x80", 0, 0},
        {"lead FF", "\xFF", 0, 0},
        {"truncated 2 bytes", "\xC3", 0, 0},
        {"truncated 3 bytes", "\xE2\x82", 0, 0},
        {"truncated 4 bytes", "\xF0\x9F\x93", 0, 0},
        {"interrupted by ASCII",
         "\xE2"
         "A\xAC",
         0, 0},
        {"interrupted by a lead byte", "\xF0\x9F\xC3\xA9", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_utf8(c.bytes), (Utf8Char{c.code_point, c.length}));
    }
}

TEST(Utf8, AWholeTextIsUtf8WhenEveryCharacterDecodes) {
    EXPECT_TRUE(is_utf8(""));
    EXPECT_TRUE(is_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88"));
    EXPECT_TRUE(is_utf8("nul\0byte"s));
    EXPECT_FALSE(is_utf8("caf\xC3"));                   // cut short at the end
    EXPECT_FALSE(is_utf8("a\x80z"));                    // a stray continuation byte
    EXPECT_FALSE(is_utf8("\xED\xA0\x80\xED\xB0\x80"));  // a surrogate pair written as UTF-8
    EXPECT_FALSE(is_utf8("ok \xF4\x90\x80\x80"));
}

TEST(Utf8, ACutNeverEndsInsideACharacter) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string chart = "\xF0\x9F\x93\x88";
    const struct {
        std::string text;
        std::size_t max_bytes;
        std::size_t kept;
    } cases[] = {
        {"abc", 5, 3},                         // fits
        {"abc", 3, 3},                         // fits exactly
        {"abcdef", 3, 3},                      // ASCII: anywhere
        {"ab\xC3\xA9", 3, 2},                  // in the middle of 'é'
        {"ab\xC3\xA9z", 4, 4},                 // just after it
        {"a" + euro + "z", 2, 1},              // after the first byte of '€'
        {"a" + euro + "z", 3, 1},              // before its last byte
        {"a" + chart + "z", 4, 1},             // three bytes into a 4-byte character
        {"a" + chart + "z", 5, 5},             // after it
        {chart, 0, 0},                         // nothing kept
        {"a" + std::string(8, '\x80'), 6, 3},  // no UTF-8: at most three bytes more go
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ibkr::wire::quote_value(c.text) + " to " + std::to_string(c.max_bytes));
        EXPECT_EQ(utf8_cut(c.text, c.max_bytes), c.kept);
    }
}
