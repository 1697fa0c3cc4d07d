#include "page/command_lines.hpp"

#include <nlohmann/json.hpp>

#include "page/command_args.hpp"
#include "page/json_writer.hpp"

namespace tapewell::gui {

Result<CommandRequest> parse_command_request(std::string_view line) {
    if (line.size() > kMaxCommandLine) return Error{"command line too long"};
    // The parser would stop at a raw NUL as if the text ended there.
    if (line.find('\0') != std::string_view::npos) return Error{"not a JSON object"};
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Error{"not a JSON object"};
    const auto command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) {
        return Error{"`command` must be a text"};
    }
    CommandRequest out;
    out.command = command->get<std::string>();
    const auto args = parsed.find("args");
    if (args == parsed.end()) {
        out.args_json = "{}";
    } else if (args->is_object()) {
        out.args_json = args->dump();
    } else {
        return Error{"`args` must be an object"};
    }
    const auto id = parsed.find("id");
    out.id_json = id == parsed.end() ? "null" : id->dump();
    return out;
}

std::string reply_line(std::string_view command, std::string_view id_json,
                       const Result<std::string>& result) {
    std::string out = "{\"reply\":";
    if (command.empty()) {
        out += "null";
    } else {
        append_json_string(out, command);
    }
    out += ",\"id\":";
    out += id_json.empty() ? std::string_view("null") : id_json;
    if (result.ok()) {
        out += ",\"ok\":true,\"result\":";
        out += *result;
    } else {
        out += ",\"ok\":false,\"error\":";
        append_json_string(out, result.error().text);
    }
    out += '}';
    return out;
}

namespace {

bool is_window_command(std::string_view command) {
    return command == "close_window" || command == "set_always_on_top";
}

bool is_cli_command(std::string_view command) {
    for (const char* known : kCommandNames) {
        if (command == known && !is_window_command(command)) return true;
    }
    return false;
}

std::string unknown_cli_command(std::string_view command) {
    std::string text = "unknown command `" + std::string(command) + "` (tapewell-cli takes:";
    const char* separator = " ";
    for (const char* known : kCommandNames) {
        if (is_window_command(known)) continue;
        text += separator;
        text += known;
        separator = ", ";
    }
    return text + ")";
}

}  // namespace

CommandInput::CommandInput(ReplyFn reply, RunFn run)
    : reply_(std::move(reply)), run_(std::move(run)) {}

void CommandInput::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        if (!too_long_) {
            if (line_.size() + part.size() > kMaxCommandLine + 1) {
                // One byte over the longest line (a '\r' may still go) is kept
                // until the line ends; past that the line is refused whole.
                too_long_ = true;
                line_.clear();
            } else {
                line_.append(part);
            }
        }
        if (end == std::string_view::npos) return;
        take_line();
        bytes.remove_prefix(end + 1);
    }
}

void CommandInput::finish() {
    if (too_long_ || !line_.empty()) take_line();
}

void CommandInput::take_line() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (too_long_ || line_.size() > kMaxCommandLine) {
        reply_(reply_line("", "null", Error{"command line too long"}));
    } else if (line_.find_first_not_of(" \t") != std::string::npos) {
        auto parsed = parse_command_request(line_);
        if (!parsed.ok()) {
            reply_(reply_line("", "null", parsed.error()));
        } else if (is_window_command(parsed->command)) {
            reply_(reply_line(parsed->command, parsed->id_json,
                              Error{parsed->command + " needs a window; tapewell-cli has none"}));
        } else if (!is_cli_command(parsed->command)) {
            reply_(reply_line(parsed->command, parsed->id_json,
                              Error{unknown_cli_command(parsed->command)}));
        } else {
            run_(std::move(parsed).value());
        }
    }
    line_.clear();
    too_long_ = false;
}

}  // namespace tapewell::gui
