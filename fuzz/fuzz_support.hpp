// Small helpers shared by the fuzz targets.
#pragma once

#include <cmath>
#include <cstdlib>

namespace fuzz_support {

// Stops the run with a crash the fuzzer records as a finding.
inline void check(bool ok) {
    if (!ok) std::abort();
}

// Equal, with NaN equal to NaN.
inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace fuzz_support
