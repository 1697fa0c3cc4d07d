// tapewell-cli --replay FILE --heatmap OUT.png as a separate process: the
// sample recording gives a picture, the same bytes every time, and nothing on
// standard output; every refusal is an exit status and one message, and
// leaves no file behind.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unit/replay_recording.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kSample = std::string(DG_SOURCE_DIR) + "/samples/nvda-demo.dgrec";

struct CliRun {
    int status = -1;  // -1: it did not end in time
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class PictureCli : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("picture_cli_test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs tapewell-cli (TZ=UTC: the sample's times read the same anywhere),
    // its outputs into files, and waits at most a minute for its end.
    CliRun run(std::vector<std::string> args) {
        args.insert(args.begin(), DG_CLI_BIN);
        const std::string out = (dir_ / ".out").string();
        const std::string err = (dir_ / ".err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env{"TZ=UTC", "NO_COLOR=1"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (!v.starts_with("TZ=") && !v.starts_with("NO_COLOR=")) env.emplace_back(v);
        }
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        CliRun r;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << args[0];
            return r;
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd p{pidfd, POLLIN, 0};
        if (pidfd < 0 || ::poll(&p, 1, 60'000) != 1) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "tapewell-cli did not end within a minute";
        }
        if (pidfd >= 0) ::close(pidfd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        r.out = read_file(out);
        r.err = read_file(err);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
};

struct PngSize {
    int width = 0;
    int height = 0;
};

PngSize png_size(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    PngSize size;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        size = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
    }
    cairo_surface_destroy(s);
    return size;
}

TEST_F(PictureCli, TheSampleGivesTheSamePictureEveryTime) {
    const std::string a = (dir_ / "a.png").string();
    const std::string b = (dir_ / "b.png").string();
    const CliRun first = run({"--replay", kSample, "--heatmap", a});
    const CliRun second = run({"--heatmap=" + b, "--replay", kSample});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    const std::string bytes = read_file(a);
    EXPECT_GT(bytes.size(), 10'000U);
    EXPECT_TRUE(bytes == read_file(b)) << "two runs gave different bytes";
    EXPECT_EQ(png_size(a).width, 1600);
    EXPECT_EQ(png_size(a).height, 900);

    // A part of it, at another size: another picture.
    const std::string c = (dir_ / "c.png").string();
    const CliRun part = run({"--replay", kSample, "--heatmap", c, "--from", "16:32:40", "--to",
                             "16:33:00", "--size", "800x450"});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(png_size(c).width, 800);
    EXPECT_EQ(png_size(c).height, 450);
}

TEST_F(PictureCli, RefusalsLeaveNoFile) {
    const std::string out = (dir_ / "out.png").string();
    std::ofstream(dir_ / "not-a-recording.dgrec") << "hello";
    {
        replay_test::Recording empty;  // a segment and no book at all
        empty.segment(replay_test::kT0);
        std::ofstream(dir_ / "empty.dgrec", std::ios::binary) << empty.bytes();
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    const std::string missing = (dir_ / "no" / "out.png").string();
    const Case cases[] = {
        {{"--replay", kSample, "--heatmap", missing}, 1, "No such file or directory"},
        {{"--replay", (dir_ / "not-a-recording.dgrec").string(), "--heatmap", out},
         1,
         "cannot replay"},
        {{"--replay", (dir_ / "empty.dgrec").string(), "--heatmap", out},
         1,
         "holds no book to draw"},
        {{"--replay", kSample, "--heatmap", out, "--from", "17:00:00"},
         2,
         "--from 17:00:00 is after the recording's end (16:33:44 local time)"},
        {{"--replay", kSample, "--heatmap", out, "--to", "16:00:00"},
         2,
         "--to 16:00:00 is not after the recording's start (16:32:29 local time)"},
        {{"--replay", kSample, "--heatmap", out, "--from", "4pm"}, 2, "expected a time of day"},
        {{"--replay", kSample, "--heatmap", out, "--size", "20x20"}, 2, "--size 20x20"},
        {{"NVDA", "--host", "127.0.0.1", "--heatmap", out}, 2, "give --replay FILE"},
        {{"--replay", kSample, "--from", "16:32:40"}, 2, "--from goes with --heatmap"},
    };
    const std::size_t before = entries();
    for (const auto& c : cases) {
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.error << "\n" << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(), before) << c.error;
    }
}

// A file cut short draws what it holds, with a warning; a damaged one draws
// what came before the damage and fails.
TEST_F(PictureCli, DamagedRecordingsDrawWhatTheyHold) {
    const std::string bytes = read_file(kSample);
    ASSERT_GT(bytes.size(), 1000U);
    const fs::path cut = dir_ / "cut.dgrec";
    const fs::path bad = dir_ / "bad.dgrec";
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 100);
    std::string damaged = bytes;
    damaged[damaged.size() - 200] = static_cast<char>(damaged[damaged.size() - 200] ^ 0x5a);
    std::ofstream(bad, std::ios::binary) << damaged;

    const std::string a = (dir_ / "cut.png").string();
    const CliRun from_cut = run({"--replay", cut.string(), "--heatmap", a});
    EXPECT_EQ(from_cut.status, 0) << from_cut.err;
    EXPECT_NE(from_cut.err.find("is cut short at offset"), std::string::npos) << from_cut.err;
    EXPECT_GT(png_size(a).width, 0);

    const std::string b = (dir_ / "bad.png").string();
    const CliRun from_bad = run({"--replay", bad.string(), "--heatmap", b});
    EXPECT_EQ(from_bad.status, 1);
    EXPECT_NE(from_bad.err.find("corrupt chunk at offset"), std::string::npos) << from_bad.err;
    EXPECT_NE(from_bad.err.find("the picture shows what came before it"), std::string::npos);
    EXPECT_GT(png_size(b).width, 0);
}

TEST_F(PictureCli, AnExistingFileIsNeverReplaced) {
    const std::string out = (dir_ / "out.png").string();
    std::ofstream(out) << "a picture of my own";
    const CliRun r = run({"--replay", kSample, "--heatmap", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("out.png exists"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out), "a picture of my own");
    EXPECT_EQ(entries(), 1U);
}

}  // namespace
