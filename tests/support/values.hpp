// Small helpers of the unit tests: a byte string from a literal, the value
// of a Result a test needs, the lines of a text.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace test_support {

// A string literal with its embedded NULs (without the terminating one).
template <std::size_t N>
std::string lit(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// The value of `r`; when it holds an error, a test failure naming it and T{}.
template <class T>
T must(tapewell::Result<T> r) {
    if (!r) {
        ADD_FAILURE() << "unexpected error: " << r.error().text;
        return T{};
    }
    return std::move(r).value();
}

// The lines of `text`, without their '\n' (a last line without one counts).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace test_support
