#include "settings/settings.hpp"

#include <algorithm>

namespace tapewell::gui {

bool is_heatmap_time_step(std::uint64_t step_ms) {
    for (const std::uint64_t s : {100U, 250U, 500U, 1000U, 2000U, 5000U, 10000U, 30000U, 60000U}) {
        if (s == step_ms) return true;
    }
    return false;
}

Settings default_settings() {
    const Args defaults;
    Settings s;
    s.connection = connection_of(defaults);
    s.view.depth = std::clamp<std::uint64_t>(defaults.depth, 1, kMaxSavedDepth);
    return s;
}

Args command_line_over_settings(const ParsedArgs& command_line, const Settings& settings) {
    const auto& given = command_line.given;
    const auto left_out = [&given](std::string_view option) {
        return std::find(given.begin(), given.end(), option) == given.end();
    };
    Args args = command_line.args;
    if (left_out("--host")) args.host = settings.connection.host;
    if (left_out("--port")) args.port = settings.connection.port;
    if (left_out("--client-id")) args.client_id = settings.connection.client_id;
    if (left_out("--depth")) args.depth = settings.view.depth;
    if (left_out("--link-group")) args.link_group = settings.link.group;
    args.link_lead = settings.link.lead;
    return args;
}

ConnectionSettings connection_of(const Args& args) {
    return ConnectionSettings{args.host, args.port, args.client_id};
}

Status check_host(std::string_view host) {
    if (host.empty()) return Error{"the host cannot be empty"};
    if (host.size() > 253) return Error{"the host is longer than 253 characters"};
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return Error{"the host cannot contain spaces or control characters"};
        }
    }
    return ok_status();
}

Status check_port(std::uint64_t port) {
    if (port < 1 || port > 65535) return Error{"the port must be from 1 to 65535"};
    return ok_status();
}

std::string endpoint_text(std::string_view host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    std::string text;
    if (ipv6) text += '[';
    text += host;
    if (ipv6) text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

}  // namespace tapewell::gui
