// TCP keepalive for the TWS socket: a link that dies without a FIN (cable
// pulled, laptop asleep, NAT entry dropped) is noticed by the kernel within
// about idle + interval * count seconds, and the pending read then fails. A
// quiet symbol is not a dead link, so nothing here looks at data.
#pragma once

#include <chrono>

#include "core/result.hpp"

namespace tapewell::ibkr {

struct KeepaliveSettings {
    std::chrono::seconds idle{0};      // TCP_KEEPIDLE: silence before the first probe
    std::chrono::seconds interval{0};  // TCP_KEEPINTVL: between unanswered probes
    int count = 0;                     // TCP_KEEPCNT: unanswered probes before the drop
    // TCP_USER_TIMEOUT: how long written data may stay unacknowledged; also
    // caps the probing above.
    std::chrono::milliseconds user_timeout{0};
    bool operator==(const KeepaliveSettings&) const = default;
};

// The settings of every TWS connection: a dead link is noticed in 25 s.
inline constexpr KeepaliveSettings kTwsKeepalive{std::chrono::seconds(10), std::chrono::seconds(5),
                                                 3, std::chrono::milliseconds(25'000)};

// Turns SO_KEEPALIVE on for the TCP socket `fd` and applies `settings`. An
// Error names the option the kernel refused and why; the options set before
// it stay set. Any thread; does not block.
Status enable_keepalive(int fd, const KeepaliveSettings& settings);

}  // namespace tapewell::ibkr
