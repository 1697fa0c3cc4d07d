#include "settings/symbol.hpp"

#include <gtest/gtest.h>

using namespace tapewell::gui;

TEST(Symbol, TrimsUnicodeSpaceThenUpperCases) {
    const std::pair<const char*, const char*> cases[] = {
        {"  aapl  ", "AAPL"},
        {"\t msft\n", "MSFT"},
        {"\u00A0\u3000brk.b\u2003", "BRK.B"},
        {"stra\u00DFe", "STRASSE"},
        {"\u00E9t\u00E9", "\u00C9T\u00C9"},
        {"   ", ""},
        {"", ""},
        {"a b", "A B"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_symbol(in), out) << in;
}

TEST(Symbol, DetectsControlCharactersAndInvalidUtf8) {
    EXPECT_FALSE(has_control_or_invalid("AAPL"));
    EXPECT_FALSE(has_control_or_invalid("BRK.B \u00C9"));
    EXPECT_TRUE(has_control_or_invalid(std::string("AA\0PL", 5)));
    EXPECT_TRUE(has_control_or_invalid("AA\x01PL"));
    EXPECT_TRUE(has_control_or_invalid("AA\x7FPL"));
    EXPECT_TRUE(has_control_or_invalid("AA\u0085PL"));
    EXPECT_TRUE(has_control_or_invalid("AA\xFFPL"));
}
