// DesktopAlerts: an alert event told outside the window, so that it reaches
// the trader when the window is covered or minimised: a notification through
// the freedesktop notification service on the session bus
// (org.freedesktop.Notifications.Notify, asynchronous), and a sound of the
// freedesktop sound theme ("message-new-instant", played by libcanberra on a
// thread of its own). Each has its switch in the settings ([alerts] notify,
// sound), and muted silences both.
//
// Nothing here waits: the bus is connected and called asynchronously on the
// main loop, the sound goes to its thread through a one-slot hand-over (an
// alert while a sound is still being started is not played again). Without a
// session bus or a notification service, or without a sound device, the
// banner in the window is all there is: one INFO line says so, once each.
//
// Main thread only (the GTK main loop's context). Created once and kept
// until the process ends.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "settings/settings.hpp"

namespace tapewell::gui::shell {

class DesktopAlerts {
  public:
    DesktopAlerts();
    ~DesktopAlerts();
    DesktopAlerts(const DesktopAlerts&) = delete;
    DesktopAlerts& operator=(const DesktopAlerts&) = delete;

    // One alert event's payload (its "text" is told), under `delivery`.
    void alert(std::string_view payload_json, const AlertSettings& delivery);

  private:
    static void on_bus(GObject* source, GAsyncResult* result, gpointer self);
    static void on_notified(GObject* source, GAsyncResult* result, gpointer self);
    void notify(const std::string& summary, const std::string& body);
    void sound_loop();

    GDBusConnection* bus_ = nullptr;
    bool bus_failed_ = false;
    bool told_no_service_ = false;
    bool told_no_sound_ = false;
    // The notification service did not answer: tried again after a while.
    gint64 retry_after_us_ = 0;

    std::mutex mu_;
    std::condition_variable cv_;
    bool sound_wanted_ = false;
    bool stopping_ = false;
    std::thread sound_thread_;  // started at the first sound
};

// The body of a notification: `text` with the characters a desktop
// notification service may read as markup (&, <, >) written as entities.
std::string notification_body(std::string_view text);

}  // namespace tapewell::gui::shell
