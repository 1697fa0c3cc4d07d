// Small helpers shared by the fuzz targets.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz_support {

// Stops the run with a crash the fuzzer records as a finding, naming the
// check that failed.
inline void check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s:%d\n", file, line);
    std::abort();
}

// Equal, with NaN equal to NaN.
inline bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Text the logger wrote: whole lines only, each ending in '\n', with no other
// C0 control, no DEL, no C1 control and no malformed UTF-8 anywhere. Written
// apart from the logger's own escaping, from the UTF-8 definition.
inline void check_log_text(std::string_view text) {
    check(text.empty() || text.back() == '\n');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            check((b0 >= 0x20 && b0 != 0x7F) || (b0 == '\n'));
            ++i;
            continue;
        }
        std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
        check(b0 >= 0xC0 && b0 <= 0xF7 && i + n <= text.size());
        unsigned long cp = b0 & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            check((b & 0xC0) == 0x80);
            cp = (cp << 6) | (b & 0x3F);
        }
        const unsigned long min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        check(cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
        check(cp > 0x9F);  // no C1 control
        i += n;
    }
}

}  // namespace fuzz_support
