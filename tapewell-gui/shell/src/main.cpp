// tapewell-gui: the Depthglass desktop program.
//
// Entry sequence: install the logger, read the settings file, take the
// shell's own --automation flag out of the arguments, parse the rest over the
// settings (any failure gives the settings and defaults, and the window says
// so), announce the start, then run the shell until the window closes.
//
// Exit status: 0 once the window has closed, whatever the session was doing:
// the process ends at once, without a disconnect and without tearing down the
// runtime threads. 101, with one line on standard error, when the compiled-in
// configuration cannot be built or the shell cannot start.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "settings/settings.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_store.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/command_line.hpp"
#include "shell/src/compiled_in.hpp"
#include "shell/src/glib_log.hpp"
#include "shell/src/shell.hpp"

namespace {

constexpr int kExitFatal = 101;

[[noreturn]] void end_process(int status) {
    // Runtime threads may still be running a connect or a stream; they end
    // with the process, so no destructor may run under them. Only what was
    // written so far needs to get out.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void fatal(const char* what, std::string detail) {
    for (char& c : detail) {
        if (c == '\n' || c == '\r') {
            c = ' ';  // the message is one line
        }
    }
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    end_process(kExitFatal);
}

}  // namespace

int main(int argc, char** argv) {
    namespace shell = tapewell::gui::shell;
    try {
        tapewell::log::install();
        shell::route_glib_log();

        std::vector<std::string> arguments(argv + 1, argv + argc);
        shell::ShellOptions options;
        options.automation = shell::take_automation_flag(arguments);
        // A bad command line leaves the file's values.
        auto settings = tapewell::gui::SettingsStore::open(tapewell::gui::settings_file_path());
        tapewell::CommandLine command_line = tapewell::parse_args_or_defaults(arguments);
        const tapewell::Args args =
            tapewell::gui::command_line_over_settings(command_line, settings->current());
        tapewell::log::gui()->info("Tapewell GUI starting");

        shell::set_process_identity();
        auto compiled_in = shell::load_compiled_in();
        if (!compiled_in) {
            fatal("failed to build the application configuration", compiled_in.error().text);
        }
        auto secret = shell::new_bridge_secret();
        if (!secret) {
            fatal("failed to build the application configuration", secret.error().text);
        }
        options.bridge_secret = std::move(secret).value();

        if (const tapewell::Status ran = shell::run_shell(
                args, options, std::move(compiled_in).value(),
                tapewell::gui::StartOptions{std::move(settings), std::move(command_line.ignored)});
            !ran) {
            fatal("error while running the application", ran.error().text);
        }
    } catch (const std::exception& e) {
        fatal("error while running the application", e.what());
    }
    end_process(0);
}
