// tapewell-cli's standard input: arbitrary bytes through the command reader
// (lib/command_lines.hpp) as a stream, fed whole and in pieces of random
// sizes (drawn from a generator seeded by the input, so seeds are plain
// text), with a session stand-in that answers each command it is asked to
// run as the page's decoder does. Besides not crashing:
//   - every line that is not blank gets exactly one reply, in order, and
//     the split of the input changes nothing;
//   - every reply is one JSON line (no line break inside, nothing after the
//     object) with the keys reply, id, ok and then result or error;
//   - a line that is a JSON object with a text `command` is answered under
//     that command (null when it is empty) with its `id` (null when absent);
//     any other line with a null command and id; a window command with the
//     error that the program has no window;
//   - nothing stops the reader: a command after the input still runs.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "page/command_args.hpp"
#include "page/command_lines.hpp"

namespace {

using fuzz_support::check;
using nlohmann::ordered_json;
namespace gui = tapewell::gui;

// The replies a reader writes for `bytes` fed in the pieces `next_piece`
// gives, then a line of its own, then the end of the input.
template <class NextPiece>
std::vector<std::string> replies_for(std::string_view bytes, NextPiece next_piece) {
    std::vector<std::string> replies;
    gui::CommandInput input([&](std::string line) { replies.push_back(std::move(line)); },
                            [&](gui::CommandRequest line) {
                                // The session's answer: what the decoder says, else null.
                                const auto call = gui::decode_command(line.command, line.args_json);
                                replies.push_back(gui::reply_line(
                                    line.command, line.id_json,
                                    call.ok() ? tapewell::Result<std::string>(std::string("null"))
                                              : tapewell::Result<std::string>(call.error())));
                            });
    for (std::size_t off = 0; off < bytes.size();) {
        const std::size_t n = next_piece();
        input.feed(bytes.substr(off, n));
        off += n;
    }
    input.feed("\n{\"command\":\"get_state\",\"id\":\"after\"}\n");
    input.finish();
    return replies;
}

// The lines that must be answered: cut at '\n', a '\r' before it dropped,
// blank ones (spaces and tabs only) skipped, a last line without its end kept.
std::vector<std::string> lines_of(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        std::string line(bytes.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

void check_reply(const std::string& reply, const std::string& line) {
    check(reply.find('\n') == std::string::npos);
    const auto j = ordered_json::parse(reply, nullptr, false);
    check(j.is_object() && j.size() == 4);
    auto it = j.begin();
    check(it.key() == "reply" && (it->is_null() || it->is_string()));
    ++it;
    check(it.key() == "id");
    ++it;
    check(it.key() == "ok" && it->is_boolean());
    const bool ok = it->get<bool>();
    ++it;
    check(ok ? it.key() == "result" : (it.key() == "error" && it->is_string()));

    // What the line asks for, read apart from the reader.
    const auto asked = line.size() <= gui::kMaxCommandLine && line.find('\0') == std::string::npos
                           ? ordered_json::parse(line, nullptr, false)
                           : ordered_json(ordered_json::value_t::discarded);
    const bool command = asked.is_object() && asked.contains("command") &&
                         asked["command"].is_string() &&
                         (!asked.contains("args") || asked["args"].is_object());
    if (!command) {
        check(j["reply"].is_null() && j["id"].is_null() && !ok);
        return;
    }
    const std::string name = asked["command"].get<std::string>();
    // An empty name is answered as a line that names no command.
    check(name.empty() ? j["reply"].is_null() : j["reply"] == name);
    check(j["id"] == (asked.contains("id") ? asked["id"] : ordered_json(nullptr)));
    if (name == "close_window" || name == "set_always_on_top") {
        check(!ok && j["error"] == name + " needs a window; tapewell-cli has none");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto whole = replies_for(bytes, [&] { return size; });

    std::uint64_t seed = 1469598103934665603ULL;  // FNV-1a of the input
    for (const char c : bytes) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::size_t> piece(1, 64);
    check(replies_for(bytes, [&] { return piece(random); }) == whole);

    const auto lines = lines_of(bytes);
    check(whole.size() == lines.size() + 1);
    for (std::size_t i = 0; i < lines.size(); ++i) check_reply(whole[i], lines[i]);
    check(whole.back() == R"({"reply":"get_state","id":"after","ok":true,"result":null})");
    return 0;
}
