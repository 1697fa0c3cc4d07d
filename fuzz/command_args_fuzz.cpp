// The page's command calls: a fuzzed command name and argument text through
// the strict decoder. The argument text is either arbitrary bytes or an
// object the input describes key by key (the command's own key with a value
// of any JSON type, or missing, among other keys). Besides not crashing or
// throwing, the outcome is the one the argument rules give, worked out here
// from the parsed JSON:
//   - an unknown name is "unknown command `<name>`" (and the list of them);
//   - a text that is not a JSON object (blank, null or an object for the
//     commands without arguments) is "invalid arguments for command ...";
//   - `symbol` of connect must be a string, `enabled` of set_always_on_top
//     and set_heatmap a boolean, `depth` of set_depth a non-negative integer
//     that fits 64 bits, `from_ms` and `to_ms` of get_history integers that
//     fit 64 bits signed, `host` of set_connection a string, its `port` an
//     integer from 1 to 65535 and its `client_id` one that fits 32 bits
//     signed, `ladder_width` and `tape_width` of set_layout integers from 0
//     to 16384 (an integral float counts): then the decoded values
//     are exactly the JSON's; a missing key or any other value is "invalid
//     args `<key>` for command `<name>`: ..." (the first such key) and
//     decodes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "page/command_args.hpp"

namespace {

using fuzz_support::check;
using nlohmann::json;
namespace gui = tapewell::gui;

constexpr std::string_view kCommands[] = {"connect",        "disconnect",        "set_depth",
                                          "get_state",      "set_always_on_top", "close_window",
                                          "set_heatmap",    "get_history",       "get_settings",
                                          "set_connection", "set_layout"};

// The commands this model checks field by field.
bool is_modelled(std::string_view name) {
    for (auto c : kCommands) {
        if (c == name) return true;
    }
    return false;
}

// Every command the program knows.
bool is_command(std::string_view name) {
    for (const char* c : gui::kCommandNames) {
        if (name == c) return true;
    }
    return false;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A JSON value of a type the input picks.
json describe_value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0:
            return in.ConsumeRandomLengthString(16);
        case 1:
            return in.ConsumeBool();
        case 2:
            return in.ConsumeIntegral<std::uint64_t>();
        case 3:
            return in.ConsumeIntegral<std::int64_t>();
        case 4:
            return static_cast<double>(in.ConsumeIntegralInRange<std::int64_t>(-3, 40));
        case 5:
            return in.ConsumeFloatingPoint<double>();
        case 6:
            return in.ConsumeIntegralInRange<std::int64_t>(-3, 40);
        case 7:
            return nullptr;
        case 8:
            return json::array({in.ConsumeIntegralInRange(0, 9)});
        case 9:
            return json::object({{"depth", in.ConsumeIntegralInRange(0, 9)}});
        case 10:
            return 18446744073709551616.0 * in.ConsumeIntegralInRange(0, 2);
        default:
            return in.ConsumeProbability<double>() * 100.0;
    }
}

// Whether `v` is a depth the rules take, and which.
std::optional<std::uint64_t> depth_of(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    if (v.is_number_float()) {
        const auto d = static_cast<long double>(v.get<double>());
        if (!(d >= 0 && d < 18446744073709551616.0L) || std::trunc(d) != d) return std::nullopt;
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// Whether `v` is a time in ms the rules take (an integer that fits int64,
// an integral float counting), and which.
std::optional<std::int64_t> time_of(const json& v) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > 9223372036854775807ULL) return std::nullopt;
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const auto d = static_cast<long double>(v.get<double>());
        if (!(d >= -9223372036854775808.0L && d < 9223372036854775808.0L) || std::trunc(d) != d) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Whether `v` is an integer in [min, max] (an integral float counting), and which.
std::optional<std::int64_t> integer_in(const json& v, std::int64_t min, std::int64_t max) {
    const auto t = time_of(v);
    if (!t || *t < min || *t > max) return std::nullopt;
    return t;
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Mostly real names, so the argument decoders get the inputs.
    const std::string name =
        in.ConsumeBool()
            ? std::string(
                  kCommands[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCommands) - 1)])
            : in.ConsumeRandomLengthString(32);
    std::string args;
    if (in.ConsumeBool()) {
        json object = json::object();
        const int keys = in.ConsumeIntegralInRange(0, 3);
        for (int k = 0; k < keys; ++k) {
            static constexpr const char* kKeys[] = {
                "symbol", "depth",     "enabled",      "from_ms",    "to_ms", "host",
                "port",   "client_id", "ladder_width", "tape_width", "x"};
            object[in.PickValueInArray(kKeys)] = describe_value(in);
        }
        args = object.dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
        args = in.ConsumeRemainingBytesAsString();
    }

    const auto call = gui::decode_command(name, args);
    if (!is_command(name)) {
        check(!call.ok() && starts_with(call.error().text, "unknown command `" + name + "`"));
        return 0;
    }
    const std::string command = "`" + name + "`";
    if (!is_modelled(name)) {
        // Checked by their own unit tables: here only that a call decodes
        // or gives an error about its arguments.
        check(call.ok() || starts_with(call.error().text, "invalid arg"));
        return 0;
    }
    const bool has_args = name == "connect" || name == "set_depth" || name == "set_always_on_top" ||
                          name == "set_heatmap" || name == "get_history" ||
                          name == "set_connection" || name == "set_layout";
    const json parsed = args.find('\0') == std::string::npos ? json::parse(args, nullptr, false)
                                                             : json(json::value_t::discarded);
    const bool object = !blank(args) && parsed.is_object();
    if (!has_args) {
        const bool takes = blank(args) || parsed.is_null() || object;
        check(call.ok() == takes);
        if (!takes)
            check(starts_with(call.error().text, "invalid arguments for command " + command));
        return 0;
    }
    if (!object) {
        check(!call.ok() &&
              starts_with(call.error().text, "invalid arguments for command " + command));
        return 0;
    }
    // The first key whose value the rules refuse, and the error it gives.
    const auto wrong = [&](const char* key) {
        check(!call.ok() && starts_with(call.error().text, std::string("invalid args `") + key +
                                                               "` for command " + command + ": "));
        if (parsed.find(key) == parsed.end()) {
            check(call.error().text.ends_with(": missing required key"));
        }
    };
    const auto value = [&](const char* key) -> const json* {
        const auto it = parsed.find(key);
        return it == parsed.end() ? nullptr : &*it;
    };
    if (name == "connect") {
        const json* v = value("symbol");
        if (v == nullptr || !v->is_string()) {
            wrong("symbol");
        } else {
            check(call.ok() && std::get<gui::ConnectArgs>(*call).symbol == v->get<std::string>());
        }
    } else if (name == "set_depth") {
        const json* v = value("depth");
        const auto depth = v == nullptr ? std::nullopt : depth_of(*v);
        if (!depth) {
            wrong("depth");
        } else {
            check(call.ok() && std::get<gui::SetDepthArgs>(*call).depth == *depth);
        }
    } else if (name == "get_history") {
        const json* from = value("from_ms");
        const json* to = value("to_ms");
        const auto from_ms = from == nullptr ? std::nullopt : time_of(*from);
        const auto to_ms = to == nullptr ? std::nullopt : time_of(*to);
        if (!from_ms) {
            wrong("from_ms");
        } else if (!to_ms) {
            wrong("to_ms");
        } else {
            check(call.ok());
            const auto& got = std::get<gui::GetHistoryArgs>(*call);
            check(got.from_ms == *from_ms && got.to_ms == *to_ms);
        }
    } else if (name == "set_connection") {
        const json* host = value("host");
        const json* port = value("port");
        const json* id = value("client_id");
        const auto port_value = port == nullptr ? std::nullopt : integer_in(*port, 1, 65535);
        const auto id_value =
            id == nullptr ? std::nullopt : integer_in(*id, -2147483648LL, 2147483647LL);
        if (host == nullptr || !host->is_string()) {
            wrong("host");
        } else if (!port_value) {
            wrong("port");
        } else if (!id_value) {
            wrong("client_id");
        } else {
            check(call.ok());
            const auto& got = std::get<gui::SetConnectionArgs>(*call);
            check(got.host == host->get<std::string>() && got.port == *port_value &&
                  got.client_id == *id_value);
        }
    } else if (name == "set_layout") {
        const json* ladder = value("ladder_width");
        const json* tape = value("tape_width");
        const auto ladder_width = ladder == nullptr ? std::nullopt : integer_in(*ladder, 0, 16384);
        const auto tape_width = tape == nullptr ? std::nullopt : integer_in(*tape, 0, 16384);
        if (!ladder_width) {
            wrong("ladder_width");
        } else if (!tape_width) {
            wrong("tape_width");
        } else {
            check(call.ok());
            const auto& got = std::get<gui::SetLayoutArgs>(*call);
            check(got.ladder_width == *ladder_width && got.tape_width == *tape_width);
        }
    } else {
        const json* v = value("enabled");
        if (v == nullptr || !v->is_boolean()) {
            wrong("enabled");
        } else if (name == "set_heatmap") {
            check(call.ok() && std::get<gui::SetHeatmapArgs>(*call).enabled == v->get<bool>());
        } else {
            check(call.ok() && std::get<gui::SetAlwaysOnTopArgs>(*call).enabled == v->get<bool>());
        }
    }
    return 0;
}
