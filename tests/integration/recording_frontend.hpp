// A Frontend that records what the session code asks of the window and the
// page, with bounded waits for tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "page/frontend.hpp"

namespace test_support {

// A connection-status payload's `endpoint` names the test's ephemeral port:
// recorded events keep it apart (RecordedEvent::endpoint), so that their
// payloads compare as fixed texts.
struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;  // keeps the key order as sent, without `endpoint`
    std::optional<std::string> endpoint;
};

// `json` (a status payload's text) without its `endpoint` key.
inline std::string without_endpoint(const std::string& json) {
    auto parsed = nlohmann::ordered_json::parse(json);
    parsed.erase("endpoint");
    return parsed.dump();
}

// Whether a state's text names the reconnect attempt.
enum class Attempt { Shown, Hidden };

// "state reason" of every connection-status, e.g. "stale IB connection lost",
// "reconnecting connection to TWS lost: closed by TWS #2" (" #2" only with
// Attempt::Shown).
inline std::vector<std::string> states(const std::vector<RecordedEvent>& events,
                                       Attempt attempt = Attempt::Shown) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.name != "connection-status") continue;
        std::string s = e.payload["state"].get<std::string>();
        if (!e.payload["reason"].is_null()) s += " " + e.payload["reason"].get<std::string>();
        if (attempt == Attempt::Shown && e.payload["attempt"].get<unsigned>() > 0) {
            s += " #" + std::to_string(e.payload["attempt"].get<unsigned>());
        }
        out.push_back(s);
    }
    return out;
}

inline bool has_state(const std::vector<RecordedEvent>& events, const std::string& wanted,
                      Attempt attempt = Attempt::Shown) {
    const auto all = states(events, attempt);
    return std::find(all.begin(), all.end(), wanted) != all.end();
}

inline std::string last_state(const std::vector<RecordedEvent>& events,
                              Attempt attempt = Attempt::Shown) {
    const auto all = states(events, attempt);
    return all.empty() ? std::string() : all.back();
}

class RecordingFrontend final : public tapewell::gui::Frontend {
  public:
    tapewell::Status emit(std::string_view name, std::string payload_json) override {
        {
            std::lock_guard lock(mu_);
            RecordedEvent event{std::string(name), nlohmann::ordered_json::parse(payload_json),
                                std::nullopt};
            if (auto at = event.payload.find("endpoint");
                at != event.payload.end() && name == "connection-status") {
                if (at->is_string()) event.endpoint = at->get<std::string>();
                event.payload.erase(at);
            }
            events_.push_back(std::move(event));
            raw_.push_back(std::move(payload_json));
        }
        cv_.notify_all();
        return tapewell::ok_status();
    }
    bool has_main_window() override { return true; }
    void set_main_window_title(std::string title) override {
        {
            std::lock_guard lock(mu_);
            titles_.push_back(std::move(title));
        }
        cv_.notify_all();
    }
    void set_always_on_top(bool enabled, Done done) override {
        {
            std::lock_guard lock(mu_);
            always_on_top_.push_back(enabled);
        }
        done(tapewell::ok_status());
    }
    void close_window(Done done) override {
        {
            std::lock_guard lock(mu_);
            ++closes_;
        }
        done(tapewell::ok_status());
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> raw_payloads() const {
        std::lock_guard lock(mu_);
        return raw_;
    }
    std::vector<RecordedEvent> events_named(const std::string& name) const {
        std::vector<RecordedEvent> out;
        for (auto& e : events()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> titles() const {
        std::lock_guard lock(mu_);
        return titles_;
    }
    std::vector<bool> always_on_top() const {
        std::lock_guard lock(mu_);
        return always_on_top_;
    }
    int closes() const {
        std::lock_guard lock(mu_);
        return closes_;
    }

    // Waits until pred(events) holds, at most `timeout`.
    bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> raw_;
    std::vector<std::string> titles_;
    std::vector<bool> always_on_top_;
    int closes_ = 0;
};

}  // namespace test_support
