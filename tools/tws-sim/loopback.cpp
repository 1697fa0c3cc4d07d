#include "loopback.hpp"

#include <string>

#include <asio/ip/address_v4.hpp>

namespace tapewell::sim {

Result<std::uint16_t> listen_on_loopback(asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
    using asio::ip::tcp;
    asio::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignored;
        acceptor.close(ignored);
        return Error{"tws-sim cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                     ec.message()};
    }
    return acceptor.local_endpoint().port();
}

}  // namespace tapewell::sim
