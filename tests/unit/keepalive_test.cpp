// TCP keepalive, read back from a real loopback socket.
#include "ibkr/keepalive.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "ibkr/client.hpp"

namespace tapewell::ibkr {
namespace {

// Starts from -1 so that a failed read cannot pass for a switched-off option, which reads 0.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0) << name;
    return value;
}

// The first probe goes out after 10 idle seconds and three probes follow 5 seconds apart: 10 + 3 *
// 5 = 25, the same as the 25,000 ms user timeout.
TEST(Keepalive, TheClientsSettingsNoticeADeadLinkIn25Seconds) {
    const KeepaliveSettings s = TwsClient::keepalive_settings();
    EXPECT_EQ(s, (KeepaliveSettings{std::chrono::seconds(10), std::chrono::seconds(5), 3,
                                    std::chrono::milliseconds(25'000)}));
}

TEST(Keepalive, AppliedToAConnectedSocket) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted = acceptor.accept();
    const int fd = client.native_handle();
    // Keepalive must start off, or the check for 1 below would prove nothing.
    ASSERT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);

    // The four numbers differ from the client's own and from one another, so a swapped or
    // hard-coded field shows up.
    const KeepaliveSettings settings{std::chrono::seconds(7), std::chrono::seconds(3), 4,
                                     std::chrono::milliseconds(19'500)};
    const auto status = enable_keepalive(fd, settings);
    ASSERT_TRUE(status.ok()) << status.error().text;
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 19'500);
}

TEST(Keepalive, AFailureNamesTheOption) {
    // Descriptor -1 makes the first setsockopt fail; only the start of the text is compared,
    // because the system's reason follows it.
    const auto status = enable_keepalive(-1, kTwsKeepalive);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text.rfind("cannot set SO_KEEPALIVE on the TWS socket: ", 0), 0u)
        << status.error().text;
}

}  // namespace
}  // namespace tapewell::ibkr
