// The page's commands take effect in the order they were sent, however many
// threads the runtime has: the last border dragged is the width kept.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "live/application.hpp"
#include "recording_frontend.hpp"

namespace {

using tapewell::gui::Application;
using tapewell::gui::SettingsStore;
using test_support::RecordingFrontend;

TEST(CommandOrder, QuickCommandsTakeEffectInTheOrderSent) {
    auto settings = SettingsStore::in_memory();
    tapewell::Args args;
    args.host = "127.0.0.1";
    Application app(args, std::make_shared<RecordingFrontend>(),
                    tapewell::gui::StartOptions{settings, std::nullopt});
    app.setup();

    constexpr int kCalls = 400;
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    int failed = 0;
    for (int i = 0; i < kCalls; ++i) {
        const std::string args_json =
            R"({"ladder_width":)" + std::to_string(300 + i) + R"(,"tape_width":250})";
        app.invoke("set_layout", args_json, [&](tapewell::Result<std::string> r) {
            std::lock_guard lock(mu);
            if (!r.ok()) ++failed;
            ++answered;
            cv.notify_all();
        });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered == kCalls; }));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(settings->current().window.ladder_width, 300u + kCalls - 1);
}

}  // namespace
