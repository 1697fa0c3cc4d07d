// TEMPORARY STUB so that tapewell-gui links while the real Application is
// being written. It holds no state and starts no runtime: get_state answers
// the start-up state, every other known command answers "not implemented
// yet", and unknown commands are refused. Replace this whole file.
#include "application.hpp"

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tapewell::gui {

struct Application::Impl {
    Args args;
    std::shared_ptr<AppHandle> handle;
};

Application::Application(Args args, std::shared_ptr<AppHandle> handle)
    : impl_(std::make_unique<Impl>(Impl{std::move(args), std::move(handle)})) {}

Application::~Application() = default;

void Application::setup() {}

void Application::invoke(std::string_view command, std::string_view /*args_json*/, Reply reply) {
    static constexpr std::array<std::string_view, 6> kKnown = {"connect",     "disconnect",        "set_depth",
                                                               "get_state",   "set_always_on_top", "close_window"};
    bool known = false;
    for (const std::string_view name : kKnown) {
        known = known || name == command;
    }
    if (!known) {
        reply(Error{"unknown command: " + std::string(command)});
        return;
    }
    // Answer from another thread, as the real runtime will.
    std::thread([command = std::string(command), reply = std::move(reply)] {
        if (command == "get_state") {
            reply(std::string(R"({"symbol":null,"connected":false,"depth":7,"ibkr_rows":10,"company_info":null})"));
        } else {
            reply(Error{"not implemented yet"});
        }
    }).detach();
}

}  // namespace tapewell::gui
