#include "ibkr/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tapewell::ibkr {

namespace {

Status set_int(int fd, int level, int option, const char* name, long long value) {
    const int v = static_cast<int>(value);
    if (::setsockopt(fd, level, option, &v, sizeof v) != 0) {
        const int err = errno;
        return Error{std::string("cannot set ") + name + " on the TWS socket: " +
                     std::error_code(err, std::system_category()).message()};
    }
    return ok_status();
}

}  // namespace

Status enable_keepalive(int fd, const KeepaliveSettings& settings) {
    const struct {
        int level;
        int option;
        const char* name;
        long long value;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", settings.idle.count()},
        {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", settings.interval.count()},
        {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", settings.count},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", settings.user_timeout.count()},
    };
    for (const auto& o : options) {
        auto set = set_int(fd, o.level, o.option, o.name, o.value);
        if (!set.ok()) return set;
    }
    return ok_status();
}

}  // namespace tapewell::ibkr
