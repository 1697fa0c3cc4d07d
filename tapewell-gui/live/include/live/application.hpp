// Application: the desktop program's native side without its window. It owns
// the asynchronous runtime and the application state, runs the one-time
// setup step (state creation and the auto-connect of a start symbol), and
// routes the page's command calls to their handlers.
//
// The GTK shell creates one Application after its window exists, calls
// setup() once on the main thread before it delivers any page call, and then
// hands every page call to invoke(). tapewell-cli uses the same class with a
// handle that prints events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "page/frontend.hpp"
#include "publish/alert_rule.hpp"
#include "settings/settings_store.hpp"

namespace tapewell::gui {

// What the program learnt before the application existed.
struct StartOptions {
    // The settings file's store (null: settings kept in memory only).
    std::shared_ptr<SettingsStore> settings;
    // Why the command line was ignored, when it was (CommandLine::ignored).
    std::optional<std::string> ignored_command_line;
    // Alert rules for this run only (tapewell-cli --alert), after the
    // settings file's; never saved.
    std::vector<AlertRule> run_alerts{};
};

class Application {
  public:
    Application(Args args, std::shared_ptr<Frontend> handle, StartOptions start = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The setup step: creates the state, loads the alert rules
    // (alert_commands.hpp) and starts their clock, opens the recording when the
    // command line asked for one (--record; a file that cannot be created is
    // an ERROR line and the session runs without recording) and, when the
    // command line gave a symbol that is not empty once trimmed, starts the
    // auto-connect task. Never fails.
    void setup();

    // Whether setup() opened a recording that has not stopped.
    bool recording() const;

    // Writes out everything recorded so far (waits for the disk). For a
    // program that ends without destroying the Application; the destructor
    // does it too.
    void sync_recording();

    // Writes out the settings changed so far (SettingsStore::flush), for a
    // program that ends without destroying the Application.
    void flush_settings();

    // The settings as the file keeps them (the window's start state).
    Settings saved_settings() const;

    // Answer to one command: the result as JSON text, or the error text.
    using Reply = std::function<void(Result<std::string>)>;

    // Connects to a symbol given on the command line as the connect command
    // does, except that the symbol is not kept as the last one: a value of
    // the command line is used for the run and never written. `reply` as
    // for invoke(). For tapewell-cli, whose first connect decides its exit
    // status (the window's start symbol is setup()'s auto-connect).
    void connect_command_line_symbol(std::string symbol, Reply reply);

    // Routes one page call. The arguments are decoded strictly first (a
    // missing key, a wrong JSON type or an unknown command is answered with an
    // error at once and runs nothing); the handler then runs as its own task
    // on the runtime and `reply` is called exactly once, from a runtime thread.
    void invoke(std::string_view command, std::string_view args_json, Reply reply);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tapewell::gui
