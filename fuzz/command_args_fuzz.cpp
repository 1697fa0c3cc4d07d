// The page's command calls: a fuzzed command name and argument text through
// the strict decoder. Besides not crashing or throwing: a call that decodes
// names one of the six commands, and a decoded `connect` carries exactly the
// `symbol` text of its argument object.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "lib/command_args.hpp"

namespace {

using fuzz_support::check;
namespace gui = tapewell::gui;

constexpr std::string_view kCommands[] = {"connect",   "disconnect",        "set_depth",
                                          "get_state", "set_always_on_top", "close_window"};

bool is_command(std::string_view name) {
    for (auto c : kCommands) {
        if (c == name) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Mostly real names, so the argument decoders get the inputs.
    const std::string name =
        in.ConsumeBool() ? std::string(kCommands[in.ConsumeIntegralInRange<std::size_t>(0, 5)])
                         : in.ConsumeRandomLengthString(32);
    const std::string args = in.ConsumeRemainingBytesAsString();

    auto call = gui::decode_command(name, args);
    if (!call) return 0;
    check(is_command(name));
    if (const auto* connect = std::get_if<gui::ConnectArgs>(&*call)) {
        const auto parsed = nlohmann::json::parse(args, nullptr, false);
        check(parsed.is_object() && parsed.contains("symbol") && parsed["symbol"].is_string());
        check(parsed["symbol"].get<std::string>() == connect->symbol);
    }
    return 0;
}
