// tapewell-cli --replay FILE as a separate process: the same file gives the
// same bytes, which are the replay engine's lines; every way a file can be
// damaged or unusable ends with its exit status and one message on standard
// error; connection options with --replay are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "replay/replay.hpp"
#include "unit/replay_recording.hpp"

extern char** environ;

namespace {

using namespace replay_test;

struct CliRun {
    int status = -1;  // exit status; -1 when it did not end by itself in time
    std::string out;
    std::string err;
};

// Runs tapewell-cli with `args` to its end (bounded), collecting both outputs.
CliRun run_cli(std::vector<std::string> args) {
    args.insert(args.begin(), DG_CLI_BIN);
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    CliRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << args[0];
        close(out_pipe[0]);
        close(err_pipe[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const auto n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    if (open_fds > 0) {
        ADD_FAILURE() << "tapewell-cli did not end within 60 s";
        kill(pid, SIGKILL);
        for (auto& f : fds) {
            if (f.fd >= 0) close(f.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (open_fds == 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

std::size_t lines_with(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.substr(at, end - at).find(part) != std::string::npos) ++n;
        at = end + 1;
    }
    return n;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class ReplayCli : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("NO_COLOR", "1", 1);
        char dir_template[] = "/tmp/replay_cli_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        whole_ = busy_recording();
    }
    void TearDown() override {
        for (const auto& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }

    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        files_.push_back(path);
        return path;
    }

    // Two connections with a lookup, trades, resets and a quiet stretch, in
    // several chunks (frames more than 1 s apart close a chunk).
    static std::string busy_recording() {
        Recording rec;
        std::mt19937 rng(5);
        std::int64_t t = kT0;
        rec.connect(t);
        for (int seg = 0; seg < 2; ++seg) {
            for (int i = 0; i < 3'000; ++i) {
                t += static_cast<std::int64_t>(rng() % 2'000) * 1'000;  // 0..2 ms apart
                if (i == 1'500) t += 1'500 * kMs;
                rec.depth(t, static_cast<int>(rng() % 10),
                          100.0 + static_cast<double>(rng() % 20) / 100,
                          static_cast<int>(rng() % 2), static_cast<int>(rng() % 3));
                if (i % 97 == 0) rec.trade(t);
                if (i % 1'000 == 999)
                    rec.error(t, kDepthId, 317, "Market depth data has been RESET");
            }
            t += 2'000 * kMs;
            if (seg == 0) rec.segment(t, 10, 0);
        }
        return rec.bytes();
    }

    std::string dir_;
    std::vector<std::string> files_;
    std::string whole_;
};

// Two runs of the same file print the same bytes: the engine's lines, and
// nothing on standard error above INFO.
TEST_F(ReplayCli, SameFileSameBytes) {
    const std::string path = file("whole.dgr", whole_);
    const CliRun first = run_cli({"--replay", path});
    const CliRun second = run_cli({"--replay", path, "--depth", "7"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(first.out, joined(gui::replay_lines(whole_, {})));
    EXPECT_GT(lines_with(first.out, "\"depth-update\""), 20U);
    EXPECT_EQ(lines_with(first.err, " WARN "), 0U) << first.err;
    EXPECT_EQ(lines_with(first.err, "ERROR "), 0U) << first.err;
}

TEST_F(ReplayCli, DamagedAndUnusableFiles) {
    gui::ReplayResult cut_result;
    const std::string cut = whole_.substr(0, whole_.size() - 7);
    const auto cut_lines = gui::replay_lines(cut, {}, &cut_result);
    ASSERT_EQ(cut_result.end, gui::ReplayEnd::CutShort);
    std::string corrupt = whole_;
    corrupt[corrupt.size() - 7] ^= 0x01;
    const std::string newer = whole_.substr(0, 8) + std::string("\x05\x00", 2) + whole_.substr(10);

    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string out;      // standard output, whole
        const char* level;    // the one line of this level on standard error
        std::string message;  // ...and what it says
    };
    const Case cases[] = {
        {"cut short", cut, 0, joined(cut_lines), " WARN ",
         "cut short at offset " + std::to_string(cut_result.offset)},
        {"corrupt chunk", corrupt, 1, joined(cut_lines), "ERROR ",
         "corrupt chunk at offset " + std::to_string(cut_result.offset)},
        {"not a recording", "{\"event\":\"depth-update\"}\n", 1, "", "ERROR ", "not a recording"},
        {"empty", "", 1, "", "ERROR ", "empty file"},
        {"newer format", newer, 1, "", "ERROR ", "format version 5 is newer"},
    };
    for (const auto& c : cases) {
        const std::string path = file("case.dgr", c.bytes);
        const CliRun run = run_cli({"--replay", path});
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(lines_with(run.err, c.level), 1U) << c.name << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << run.err;
    }

    const CliRun missing = run_cli({"--replay", dir_ + "/no-such-file.dgr"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
    const CliRun directory = run_cli({"--replay", dir_});
    EXPECT_EQ(directory.status, 1);
    EXPECT_NE(directory.err.find("Is a directory"), std::string::npos) << directory.err;
}

// Connection options mean a live session is wanted: refused, nothing printed.
// --ibkr-rows is ignored with a warning (the recording's rows apply).
TEST_F(ReplayCli, ConnectionOptionsAreRefused) {
    const std::string path = file("whole.dgr", whole_);
    for (const auto& extra :
         std::vector<std::vector<std::string>>{{"AAPL"},
                                               {"--host", "127.0.0.1"},
                                               {"--port=7497"},
                                               {"--client-id", "7"},
                                               {"--record", dir_ + "/out.dgr"}}) {
        std::vector<std::string> args = {"--replay", path};
        args.insert(args.end(), extra.begin(), extra.end());
        const CliRun run = run_cli(args);
        EXPECT_EQ(run.status, 2) << extra[0];
        EXPECT_TRUE(run.out.empty()) << extra[0];
        EXPECT_NE(run.err.find("cannot be given with it"), std::string::npos) << run.err;
    }
    const CliRun rows = run_cli({"--replay", path, "--ibkr-rows", "40"});
    EXPECT_EQ(rows.status, 0);
    EXPECT_EQ(rows.out, joined(gui::replay_lines(whole_, {})));
    EXPECT_NE(rows.err.find("--ibkr-rows is ignored"), std::string::npos) << rows.err;
}

}  // namespace
