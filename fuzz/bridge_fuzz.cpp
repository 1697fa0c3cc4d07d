// The page bridge's text formats: fuzzed page messages through the call
// decoder, and fuzzed event names, payloads and titles through the script
// builders. Besides not crashing or throwing:
//   - a call decodes only when it carries the secret, and its arguments are
//     then one JSON object;
//   - an event is admitted only when its payload is one JSON value, and the
//     data part of a dispatch script is then exactly one JSON array, so no
//     text from outside can become code;
//   - a title script is one JSON string literal between fixed text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "shell/bridge_protocol.hpp"

namespace {

using fuzz_support::check;
using nlohmann::json;
namespace shell = tapewell::gui::shell;

const std::string kSecret(64, 'a');

bool between(std::string_view text, std::string_view head, std::string_view tail,
             std::string_view& middle) {
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return false;
    middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    return true;
}

void call(FuzzedDataProvider& in) {
    std::string message = in.ConsumeRemainingBytesAsString();
    if (!message.empty() && message[0] == '!') {
        // A well-formed frame around fuzzed name and arguments.
        message = "[\"" + kSecret + "\"," + message.substr(1) + "]";
    }
    auto decoded = shell::decode_call(message, kSecret);
    if (!decoded) return;
    check(message.find(kSecret) != std::string::npos);
    const auto args = json::parse(decoded->args_json, nullptr, false);
    check(!args.is_discarded() && args.is_object());
}

void scripts(FuzzedDataProvider& in) {
    std::vector<shell::PageEvent> events;
    const auto count = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < count; ++i) {
        shell::PageEvent event{in.ConsumeRandomLengthString(24), in.ConsumeRandomLengthString(128)};
        if (shell::is_json_value(event.payload_json)) events.push_back(std::move(event));
    }
    if (!events.empty()) {
        const auto script = shell::dispatch_script(events);
        std::string_view data;
        check(between(script, "window.__DEPTHGLASS_DISPATCH__(", ");", data));
        const auto parsed = json::parse(data, nullptr, false);
        check(!parsed.is_discarded() && parsed.is_array() && parsed.size() == events.size());
    }
    const auto title = shell::title_script(in.ConsumeRemainingBytesAsString());
    std::string_view literal;
    check(between(title, "document.title = ", ";", literal));
    check(json::parse(literal, nullptr, false).is_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        call(in);
    } else {
        scripts(in);
    }
    return 0;
}
