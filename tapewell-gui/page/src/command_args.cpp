#include "page/command_args.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "page/alert_json.hpp"
#include "publish/column_fold.hpp"

namespace tapewell::gui {

namespace {

using nlohmann::json;

Error invalid_key(std::string_view name, std::string_view key, std::string_view why) {
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(name) +
                 "`: " + std::string(why)};
}

Result<json> parse_object(std::string_view name, std::string_view text, bool required) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        if (required) {
            return Error{"invalid arguments for command `" + std::string(name) +
                         "`: expected a JSON object"};
        }
        return json::object();
    }
    // The parser stops at a NUL byte as if the text ended there; a raw NUL
    // is never valid JSON.
    json parsed = text.find('\0') == std::string_view::npos
                      ? json::parse(text, nullptr, /*allow_exceptions=*/false)
                      : json(json::value_t::discarded);
    if (parsed.is_discarded()) {
        return Error{"invalid arguments for command `" + std::string(name) + "`: not valid JSON"};
    }
    if (parsed.is_null() && !required) return json::object();
    if (!parsed.is_object()) {
        return Error{"invalid arguments for command `" + std::string(name) +
                     "`: expected a JSON object"};
    }
    return parsed;
}

Result<const json*> member(std::string_view name, const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return invalid_key(name, key, "missing required key");
    return &*it;
}

Result<std::uint64_t> as_depth(std::string_view name, const json& v) {
    constexpr const char* kWhy = "expected a non-negative integer";
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return invalid_key(name, "depth", kWhy);
        return static_cast<std::uint64_t>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 2^64 is exactly representable; anything at or above it does not fit.
        if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) {
            return invalid_key(name, "depth", kWhy);
        }
        return static_cast<std::uint64_t>(d);
    }
    return invalid_key(name, "depth", kWhy);
}

Result<std::int64_t> as_time(std::string_view name, const json& v, const char* key) {
    constexpr const char* kWhy = "expected an integer (ms since the Unix epoch)";
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return invalid_key(name, key, kWhy);
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // -2^63 is exact and fits; 2^63 does not.
        if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0) {
            return invalid_key(name, key, kWhy);
        }
        return static_cast<std::int64_t>(d);
    }
    return invalid_key(name, key, kWhy);
}

// An integer in [min, max]; an integral float counts (as for `depth`).
Result<std::int64_t> as_integer(std::string_view name, const json& v, const char* key,
                                std::int64_t min, std::int64_t max, const char* why) {
    std::int64_t i = 0;
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
            return invalid_key(name, key, why);
        }
        i = static_cast<std::int64_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        i = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(min) ||
            d > static_cast<double>(max)) {
            return invalid_key(name, key, why);
        }
        i = static_cast<std::int64_t>(d);
    } else {
        return invalid_key(name, key, why);
    }
    if (i < min || i > max) return invalid_key(name, key, why);
    return i;
}

// An optional `step_ms`: absent, or one of kTimeSteps.
Result<std::optional<std::uint32_t>> as_step(std::string_view name, const json& args) {
    auto it = args.find("step_ms");
    if (it == args.end()) return std::optional<std::uint32_t>{};
    std::string why = "expected one of";
    const char* separator = " ";
    for (const std::uint32_t s : kTimeSteps) {
        why += separator + std::to_string(s);
        separator = ", ";
    }
    why += " (ms per pixel column)";
    auto v = as_integer(name, *it, "step_ms", 0, 86'400'000, why.c_str());
    if (!v) return std::move(v).error();
    if (!is_time_step(*v)) return invalid_key(name, "step_ms", why);
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*v)};
}

std::string unknown_command(std::string_view name) {
    std::string text = "unknown command `" + std::string(name) + "` (commands:";
    const char* separator = " ";
    for (const char* known : kCommandNames) {
        text += separator;
        text += known;
        separator = ", ";
    }
    return text + ")";
}

}  // namespace

Result<CommandCall> decode_command(std::string_view name, std::string_view args_json) {
    const bool has_args = name == "connect" || name == "set_depth" || name == "set_always_on_top" ||
                          name == "set_heatmap" || name == "get_history" ||
                          name == "set_connection" || name == "add_alert" ||
                          name == "remove_alert" || name == "set_alert_delivery" ||
                          name == "set_link_group" || name == "set_layout";
    const bool no_args = name == "disconnect" || name == "get_state" || name == "close_window" ||
                         name == "get_settings" || name == "get_alerts";
    if (!has_args && !no_args) return Error{unknown_command(name)};

    auto args = parse_object(name, args_json, has_args);
    if (!args) return std::move(args).error();

    if (name == "connect") {
        auto v = member(name, *args, "symbol");
        if (!v) return std::move(v).error();
        if (!(*v)->is_string()) return invalid_key(name, "symbol", "expected a string");
        return CommandCall{ConnectArgs{(*v)->get<std::string>()}};
    }
    if (name == "set_depth") {
        auto v = member(name, *args, "depth");
        if (!v) return std::move(v).error();
        auto depth = as_depth(name, **v);
        if (!depth) return std::move(depth).error();
        return CommandCall{SetDepthArgs{*depth}};
    }
    if (name == "set_always_on_top") {
        auto v = member(name, *args, "enabled");
        if (!v) return std::move(v).error();
        if (!(*v)->is_boolean()) return invalid_key(name, "enabled", "expected a boolean");
        return CommandCall{SetAlwaysOnTopArgs{(*v)->get<bool>()}};
    }
    if (name == "set_heatmap") {
        auto v = member(name, *args, "enabled");
        if (!v) return std::move(v).error();
        if (!(*v)->is_boolean()) return invalid_key(name, "enabled", "expected a boolean");
        auto step = as_step(name, *args);
        if (!step) return std::move(step).error();
        return CommandCall{SetHeatmapArgs{(*v)->get<bool>(), *step}};
    }
    if (name == "get_history") {
        auto from = member(name, *args, "from_ms");
        if (!from) return std::move(from).error();
        auto from_ms = as_time(name, **from, "from_ms");
        if (!from_ms) return std::move(from_ms).error();
        auto to = member(name, *args, "to_ms");
        if (!to) return std::move(to).error();
        auto to_ms = as_time(name, **to, "to_ms");
        if (!to_ms) return std::move(to_ms).error();
        auto step = as_step(name, *args);
        if (!step) return std::move(step).error();
        return CommandCall{GetHistoryArgs{*from_ms, *to_ms, step->value_or(100)}};
    }
    if (name == "set_connection") {
        auto host = member(name, *args, "host");
        if (!host) return std::move(host).error();
        if (!(*host)->is_string()) return invalid_key(name, "host", "expected a string");
        auto port = member(name, *args, "port");
        if (!port) return std::move(port).error();
        auto port_value =
            as_integer(name, **port, "port", 1, 65535, "expected an integer from 1 to 65535");
        if (!port_value) return std::move(port_value).error();
        auto id = member(name, *args, "client_id");
        if (!id) return std::move(id).error();
        auto id_value = as_integer(
            name, **id, "client_id", std::numeric_limits<std::int32_t>::min(),
            std::numeric_limits<std::int32_t>::max(), "expected a 32-bit signed integer");
        if (!id_value) return std::move(id_value).error();
        return CommandCall{SetConnectionArgs{(*host)->get<std::string>(),
                                             static_cast<std::uint16_t>(*port_value),
                                             static_cast<std::int32_t>(*id_value)}};
    }
    if (name == "add_alert") {
        auto v = member(name, *args, "rule");
        if (!v) return std::move(v).error();
        auto rule = parse_alert_rule(**v);
        if (!rule) {
            constexpr std::string_view kPrefix = "invalid alert rule: ";
            std::string why = rule.error().text;
            if (why.rfind(kPrefix, 0) == 0) why.erase(0, kPrefix.size());
            return invalid_key(name, "rule", why);
        }
        return CommandCall{AddAlertArgs{std::move(rule).value()}};
    }
    if (name == "remove_alert") {
        auto v = member(name, *args, "id");
        if (!v) return std::move(v).error();
        auto id = as_integer(name, **v, "id", 1, std::numeric_limits<std::int64_t>::max(),
                             "expected an alert rule's id (an integer from 1)");
        if (!id) return std::move(id).error();
        return CommandCall{RemoveAlertArgs{static_cast<std::uint64_t>(*id)}};
    }
    if (name == "set_alert_delivery") {
        SetAlertDeliveryArgs out;
        for (auto [key, field] : {std::pair{"notify", &out.notify}, std::pair{"sound", &out.sound},
                                  std::pair{"muted", &out.muted}}) {
            auto v = member(name, *args, key);
            if (!v) return std::move(v).error();
            if (!(*v)->is_boolean()) return invalid_key(name, key, "expected a boolean");
            *field = (*v)->get<bool>();
        }
        return CommandCall{out};
    }
    if (name == "get_alerts") return CommandCall{GetAlertsArgs{}};
    if (name == "set_link_group") {
        auto v = member(name, *args, "group");
        if (!v) return std::move(v).error();
        auto group = as_integer(name, **v, "group", 0, 7, "expected an integer from 0 to 7");
        if (!group) return std::move(group).error();
        return CommandCall{SetLinkGroupArgs{static_cast<std::int32_t>(*group)}};
    }
    if (name == "set_layout") {
        std::uint32_t widths[2] = {0, 0};
        const char* keys[2] = {"ladder_width", "tape_width"};
        for (int i = 0; i < 2; ++i) {
            auto v = member(name, *args, keys[i]);
            if (!v) return std::move(v).error();
            auto width =
                as_integer(name, **v, keys[i], 0, 16384, "expected an integer from 0 to 16384");
            if (!width) return std::move(width).error();
            widths[i] = static_cast<std::uint32_t>(*width);
        }
        return CommandCall{SetLayoutArgs{widths[0], widths[1]}};
    }
    if (name == "get_settings") return CommandCall{GetSettingsArgs{}};
    if (name == "disconnect") return CommandCall{DisconnectArgs{}};
    if (name == "get_state") return CommandCall{GetStateArgs{}};
    return CommandCall{CloseWindowArgs{}};
}

}  // namespace tapewell::gui
