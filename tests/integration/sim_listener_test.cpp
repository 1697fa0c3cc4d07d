// The simulator is reachable from this machine only: its listening socket is
// bound to 127.0.0.1, as the kernel's own socket table shows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "integration/test_support.hpp"

namespace {

// The kernel prints an IPv4 address as the hex of its 32-bit value in host
// byte order: 127.0.0.1 reads 0100007F on this little-endian machine.
// Local addresses ("ADDR:PORT" in the kernel's hex notation) of the listening
// sockets in /proc/net/<table> whose port is `port`.
std::vector<std::string> listeners(const std::string& table, std::uint16_t port) {
    std::ifstream in("/proc/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    std::vector<std::string> out;
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(port_hex)) out.push_back(local);
    }
    return out;
}

TEST(SimListener, BindsLoopbackOnly) {
    test_support::Sim sim;
    char expected[16];
    std::snprintf(expected, sizeof expected, "0100007F:%04X", sim.port);
    EXPECT_EQ(listeners("tcp", sim.port), std::vector<std::string>{expected});
    EXPECT_TRUE(listeners("tcp6", sim.port).empty());
}

}  // namespace
