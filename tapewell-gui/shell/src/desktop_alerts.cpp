#include "shell/src/desktop_alerts.hpp"

#include <canberra.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace tapewell::gui::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr gint kCallTimeoutMs = 5000;
// After a failed call, the service is asked again no sooner than this.
constexpr gint64 kRetryUs = 60 * G_USEC_PER_SEC;

}  // namespace

std::string notification_body(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

DesktopAlerts::DesktopAlerts() {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &DesktopAlerts::on_bus, this);
}

DesktopAlerts::~DesktopAlerts() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (sound_thread_.joinable()) sound_thread_.join();
    if (bus_ != nullptr) g_object_unref(bus_);
}

void DesktopAlerts::on_bus(GObject*, GAsyncResult* result, gpointer self) {
    auto* alerts = static_cast<DesktopAlerts*>(self);
    GError* error = nullptr;
    alerts->bus_ = g_bus_get_finish(result, &error);
    if (alerts->bus_ == nullptr) {
        alerts->bus_failed_ = true;
        log::gui()->info("No session bus for desktop notifications ({}): alerts show in the window",
                         error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
    }
}

void DesktopAlerts::alert(std::string_view payload_json, const AlertSettings& delivery) {
    if (delivery.muted || (!delivery.notify && !delivery.sound)) return;
    const auto payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
    if (!payload.is_object()) return;
    const auto text = payload.find("text");
    if (delivery.notify && text != payload.end() && text->is_string()) {
        notify("Depthglass alert", notification_body(text->get<std::string>()));
    }
    if (delivery.sound) {
        {
            std::lock_guard lock(mu_);
            sound_wanted_ = true;
            if (!sound_thread_.joinable()) sound_thread_ = std::thread([this] { sound_loop(); });
        }
        cv_.notify_all();
    }
}

void DesktopAlerts::notify(const std::string& summary, const std::string& body) {
    if (bus_ == nullptr) return;  // not connected yet, or no bus (said once)
    if (g_get_monotonic_time() < retry_after_us_) return;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string("com.corvanta.tapewell"));
    GVariant* params = g_variant_new("(susssasa{sv}i)", "Depthglass", 0u, "com.corvanta.tapewell",
                                     summary.c_str(), body.c_str(), nullptr, &hints, -1);
    g_dbus_connection_call(bus_, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           &DesktopAlerts::on_notified, this);
}

void DesktopAlerts::on_notified(GObject* source, GAsyncResult* result, gpointer self) {
    auto* alerts = static_cast<DesktopAlerts*>(self);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        alerts->retry_after_us_ = 0;
        return;
    }
    alerts->retry_after_us_ = g_get_monotonic_time() + kRetryUs;
    if (!alerts->told_no_service_) {
        alerts->told_no_service_ = true;
        log::gui()->info("No desktop notification service ({}): alerts show in the window",
                         error != nullptr ? error->message : "unknown");
    }
    g_clear_error(&error);
}

void DesktopAlerts::sound_loop() {
    ca_context* context = nullptr;
    bool usable = ca_context_create(&context) == CA_SUCCESS;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return sound_wanted_ || stopping_; });
            if (stopping_) break;
            sound_wanted_ = false;
        }
        if (!usable) continue;
        const int played = ca_context_play(context, 0, CA_PROP_EVENT_ID, "message-new-instant",
                                           CA_PROP_EVENT_DESCRIPTION, "Depthglass alert", nullptr);
        if (played != CA_SUCCESS && !told_no_sound_) {
            told_no_sound_ = true;
            log::gui()->info("No alert sound ({}): alerts show in the window", ca_strerror(played));
        }
    }
    if (context != nullptr) ca_context_destroy(context);
}

}  // namespace tapewell::gui::shell
