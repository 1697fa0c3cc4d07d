// tapewell-cli: the desktop program's session without a window. Connects
// like the desktop program and writes every event it would send to the page
// as one JSON line {"event":"<name>","payload":<payload>} on standard output;
// log lines go to standard error. Runs until interrupted or until the depth
// stream ends.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "config.hpp"
#include "lib/application.hpp"
#include "lib/json_writer.hpp"
#include "log.hpp"

namespace {

using tapewell::Error;
using tapewell::Result;
using tapewell::Status;
using tapewell::gui::AppHandle;

constexpr const char* kUsage =
    "Usage: tapewell-cli SYMBOL [--host HOST] [--port PORT] [--client-id CLIENT_ID]\n"
    "                    [--ibkr-rows IBKR_ROWS] [--depth DEPTH]\n"
    "\n"
    "Connects to TWS or IB Gateway like the desktop program and prints every event the\n"
    "window would receive as one JSON line: {\"event\":\"<name>\",\"payload\":<payload>}.\n"
    "Log lines go to standard error. Ends on Ctrl+C or when the depth stream ends;\n"
    "exit status 1 when the connect fails, 2 for a bad command line.\n";

// Ends the process's wait: set from the signal handler or from a runtime thread.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_done = false;
int g_status = 0;

void finish(int status) {
    {
        std::lock_guard lock(g_mutex);
        if (g_done) return;
        g_done = true;
        g_status = status;
    }
    g_cv.notify_all();
}

// Prints events; the window operations have no window to act on.
class PrintingHandle final : public AppHandle {
public:
    PrintingHandle() {
        // A large buffer: a busy book writes thousands of lines a second.
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        line_buffered_ = isatty(fileno(stdout)) != 0;
    }

    Status emit(std::string_view name, std::string payload_json) override {
        std::string line;
        line.reserve(payload_json.size() + name.size() + 24);
        line.append("{\"event\":");
        tapewell::gui::append_json_string(line, name);
        line.append(",\"payload\":");
        line.append(payload_json);
        line.append("}\n");
        {
            std::lock_guard lock(mu_);
            std::fwrite(line.data(), 1, line.size(), stdout);
            if (line_buffered_) std::fflush(stdout);
        }
        if (name == "connection-status" && payload_json.find("\"connected\":false") != std::string::npos) {
            finish(0);  // the depth stream ended
        }
        return tapewell::ok_status();
    }
    bool has_main_window() override { return false; }
    void set_main_window_title(std::string) override {}
    void set_always_on_top(bool, Done done) override { done(Error{"no window"}); }
    void close_window(Done done) override { done(Error{"no window"}); }

private:
    std::mutex mu_;
    bool line_buffered_ = false;
};

bool wants_help(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "-h" || a == "--help") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (wants_help(args)) {
        std::cout << kUsage;
        return 0;
    }
    auto parsed = tapewell::try_parse_args(args);
    if (!parsed.ok() || !parsed->symbol) {
        std::cerr << "tapewell-cli: "
                  << (parsed.ok() ? std::string("a SYMBOL is required") : parsed.error().text)
                  << "\n\n"
                  << kUsage;
        return 2;
    }

    // SIGINT and SIGTERM are taken by one thread with sigwait; blocking them
    // before any other thread starts keeps them away from the runtime.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        finish(0);
    }).detach();

    tapewell::log::install(tapewell::log::Destination::Stderr);
    tapewell::log::gui()->info("Tapewell CLI starting");

    const std::string symbol = *parsed->symbol;
    auto handle = std::make_shared<PrintingHandle>();
    {
        tapewell::Args config = *parsed;
        config.symbol.reset();  // no auto-connect: the connect below reports its outcome
        tapewell::gui::Application app(config, handle);
        app.setup();
        std::string request;
        tapewell::gui::append_json_string(request, symbol);
        app.invoke("connect", "{\"symbol\":" + request + "}", [](Result<std::string> r) {
            if (!r.ok()) {
                tapewell::log::gui()->error("Connect failed: {}", r.error().text);
                finish(1);
            }
        });
        std::unique_lock lock(g_mutex);
        g_cv.wait(lock, [] { return g_done; });
    }
    std::fflush(stdout);
    return g_status;
}
