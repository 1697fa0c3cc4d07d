#include "lib/command_lines.hpp"

#include <nlohmann/json.hpp>

#include "lib/json_writer.hpp"

namespace tapewell::gui {

Result<CommandLine> parse_command_line(std::string_view line) {
    if (line.size() > kMaxCommandLine) return Error{"command line too long"};
    // The parser would stop at a raw NUL as if the text ended there.
    if (line.find('\0') != std::string_view::npos) return Error{"not a JSON object"};
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Error{"not a JSON object"};
    const auto command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) {
        return Error{"`command` must be a text"};
    }
    CommandLine out;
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

}  // namespace tapewell::gui
