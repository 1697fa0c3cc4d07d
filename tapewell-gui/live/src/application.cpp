#include "live/application.hpp"

#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/log.hpp"
#include "live/alert_commands.hpp"
#include "live/app_state.hpp"
#include "live/commands.hpp"
#include "live/session.hpp"
#include "page/command_args.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "settings/symbol.hpp"

namespace tapewell::gui {

struct Application::Impl {
    Impl(Args a, std::shared_ptr<Frontend> h, StartOptions s)
        : args(std::move(a)),
          handle(std::move(h)),
          settings(s.settings ? std::move(s.settings) : SettingsStore::in_memory()),
          ignored_command_line(std::move(s.ignored_command_line)),
          run_alerts(std::move(s.run_alerts)) {}

    Args args;
    std::shared_ptr<Frontend> handle;
    std::shared_ptr<SettingsStore> settings;
    std::optional<std::string> ignored_command_line;
    std::vector<AlertRule> run_alerts;
    // The page's commands not yet answered: a border dragged just before the
    // window closes must still reach the settings file. Declared before the
    // runtime, whose stop drops the replies that count out.
    std::mutex commands_mu;
    std::condition_variable commands_done;
    std::size_t commands_in_flight = 0;
    // Declared before the state so that it is destroyed after it: stopping
    // the runtime first destroys every task that still holds the state.
    rt::Runtime runtime{2};
    // The page's and the command line's commands run one at a time, in the
    // order they came: two quick ones (a border dragged twice, the map's step
    // stepped twice) must not change the settings or the session in the
    // other order on the runtime's two threads. A command that waits (on
    // TWS, say) lets the next one run meanwhile.
    asio::strand<asio::any_io_executor> commands{asio::make_strand(runtime.executor())};
    std::shared_ptr<AppState> state;
};

namespace {

// The command line's symbol, connected to as the connect command does (its
// checks included) and never kept as the last one; its outcome as that
// command's reply.
asio::awaitable<Result<std::string>> connect_command_line(std::shared_ptr<Frontend> app,
                                                          std::shared_ptr<AppState> state,
                                                          std::string symbol) {
    auto connecting =
        connect(std::move(app), std::move(state), std::move(symbol), {}, SymbolFrom::CommandLine);
    Result<Unit> r = co_await std::move(connecting);
    if (!r.ok()) co_return std::move(r).error();
    co_return std::string("null");
}

// Runs `work` and answers with its result, exactly once.
asio::awaitable<void> answer(asio::awaitable<Result<std::string>> work, Application::Reply reply) {
    Result<std::string> result = Error{"the command did not run"};
    try {
        result = co_await std::move(work);
    } catch (const std::exception& e) {
        // Cancellation by process shutdown lands here too; the page is going
        // away then, but every call is still answered once.
        result = Error{std::string("internal error: ") + e.what()};
    }
    reply(std::move(result));
}

}  // namespace

Application::Application(Args args, std::shared_ptr<Frontend> handle, StartOptions start)
    : impl_(std::make_unique<Impl>(std::move(args), std::move(handle), std::move(start))) {}

Application::~Application() {
    sync_recording();
    flush_settings();
}

void Application::setup() {
    impl_->state = AppState::create(impl_->args, impl_->settings);
    impl_->state->ignored_command_line = impl_->ignored_command_line;
    load_alert_rules(*impl_->state, impl_->run_alerts);
    rt::spawn_detached(impl_->runtime.executor(), run_alert_clock(impl_->handle, impl_->state),
                       "alert clock");
    if (impl_->args.replay) {
        log::gui()->warn(
            "Ignoring --replay {}: the window replays a recording through the "
            "simulator (scripts/demo --replay FILE); tapewell-cli --replay reads one",
            *impl_->args.replay);
    }
    if (impl_->args.record) {
        auto recorder = record::FileRecorder::create(*impl_->args.record);
        if (recorder.ok()) {
            log::gui()->info("Recording the session to {}", *impl_->args.record);
            impl_->state->recorder = std::move(recorder).value();
        } else {
            log::gui()->error("Not recording: {}", recorder.error().text);
        }
    }
    if (!impl_->args.symbol) return;
    std::string symbol = normalize_symbol(*impl_->args.symbol);
    if (symbol.empty()) return;
    rt::spawn_detached(impl_->commands,
                       answer(connect_command_line(impl_->handle, impl_->state, symbol),
                              [](Result<std::string> result) {
                                  if (!result.ok()) {
                                      log::gui()->error("Auto-connect failed: {}",
                                                        result.error().text);
                                  }
                              }),
                       "auto-connect " + symbol);
}

bool Application::recording() const {
    return impl_->state && impl_->state->recorder && !impl_->state->recorder->stopped();
}

void Application::sync_recording() {
    if (impl_->state && impl_->state->recorder) impl_->state->recorder->sync();
}

void Application::flush_settings() {
    // The commands still running get a moment to make their changes; one
    // that waits on TWS (a connect) does not hold the end up for longer.
    {
        std::unique_lock lock(impl_->commands_mu);
        impl_->commands_done.wait_for(lock, std::chrono::milliseconds(500),
                                      [&] { return impl_->commands_in_flight == 0; });
    }
    impl_->settings->flush();
}

Settings Application::saved_settings() const {
    return impl_->settings->current();
}

void Application::connect_command_line_symbol(std::string symbol, Reply reply) {
    if (!impl_->state) {
        reply(Error{"the application is not set up yet"});
        return;
    }
    std::string name = "connect " + symbol;
    rt::spawn_detached(impl_->commands,
                       answer(connect_command_line(impl_->handle, impl_->state, std::move(symbol)),
                              std::move(reply)),
                       std::move(name));
}

void Application::invoke(std::string_view command, std::string_view args_json, Reply reply) {
    auto call = decode_command(command, args_json);
    if (!call.ok()) {
        reply(std::move(call).error());
        return;
    }
    if (!impl_->state) {
        reply(Error{"the application is not set up yet"});
        return;
    }
    {
        std::lock_guard lock(impl_->commands_mu);
        ++impl_->commands_in_flight;
    }
    // Counted out when the reply is given or dropped, whichever comes first.
    auto counted = std::shared_ptr<void>(nullptr, [impl = impl_.get()](void*) {
        {
            std::lock_guard lock(impl->commands_mu);
            --impl->commands_in_flight;
        }
        impl->commands_done.notify_all();
    });
    Reply counted_reply = [reply = std::move(reply),
                           counted = std::move(counted)](Result<std::string> result) mutable {
        reply(std::move(result));
        counted.reset();
    };
    rt::spawn_detached(impl_->commands,
                       answer(run_command(impl_->handle, impl_->state, std::move(call).value()),
                              std::move(counted_reply)),
                       "command " + std::string(command));
}

}  // namespace tapewell::gui
