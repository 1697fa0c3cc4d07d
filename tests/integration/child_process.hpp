// A child process with pipes on its standard input and output, for tests of
// the programs as a user runs them (tapewell-cli).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

// A fresh folder for XDG_CONFIG_HOME, removed at the end: no run reads or
// writes the user's own settings file.
struct ConfigHome {
    ConfigHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dg-config-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~ConfigHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ConfigHome(const ConfigHome&) = delete;
    ConfigHome& operator=(const ConfigHome&) = delete;

    std::filesystem::path settings_file() const { return path / "depthglass" / "settings.ini"; }
    void write_settings(const std::string& text) const {
        std::filesystem::create_directories(settings_file().parent_path());
        std::ofstream(settings_file()) << text;
    }
    std::string read_settings() const {
        std::ifstream in(settings_file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path path;
};

// This process's environment with XDG_CONFIG_HOME replaced.
inline std::vector<std::string> environment_with_config(const std::filesystem::path& config_home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("XDG_CONFIG_HOME=")) continue;
        env.emplace_back(*e);
    }
    env.push_back("XDG_CONFIG_HOME=" + config_home.string());
    return env;
}

// A running tapewell-cli (or any program) with its standard input and output
// on pipes, and XDG_CONFIG_HOME in a folder of its own (`config`, or a fresh
// one). Standard error goes to the test's unless merged into the output.
// Every wait is bounded.
class Process {
  public:
    // With merge_stderr, its standard error goes into `out` too (log lines
    // among the JSON lines).
    explicit Process(std::vector<std::string> argv, bool merge_stderr = false,
                     const ConfigHome* config = nullptr) {
        if (config == nullptr) {
            own_config_ = std::make_unique<ConfigHome>();
            config = own_config_.get();
        }
        std::vector<std::string> env = environment_with_config(config->path);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out_pipe[2];
        int in_pipe[2];
        if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
        posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out_pipe[1]);
        close(in_pipe[0]);
        out_ = out_pipe[0];
        in_ = in_pipe[1];
        if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close_input();
    }

    void write_line(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Reads until pred(all output so far) holds or `limit` passes.
    bool read_until(const std::function<bool(const std::string&)>& pred,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (!pred(out)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || eof_) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const auto n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads to the end and returns the exit status (-1 if it had to be killed).
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (!read_until([this](const std::string&) { return eof_; }, limit)) {
            ADD_FAILURE() << "the process did not end within " << limit.count() << " s";
            return -1;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void send_signal(int sig) { kill(pid_, sig); }
    // The peak resident set of the running process so far (VmHWM), in KiB;
    // 0 when it cannot be read.
    std::size_t peak_rss_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
        }
        return 0;
    }
    bool running() const { return !eof_; }

    std::string out;

  private:
    std::unique_ptr<ConfigHome> own_config_;
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    bool eof_ = false;
};

}  // namespace test_support
