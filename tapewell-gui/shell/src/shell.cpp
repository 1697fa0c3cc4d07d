#include "shell/src/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "live/application.hpp"
#include "page/alert_json.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/queued_frontend.hpp"
#include "shell/src/app_scheme.hpp"
#include "shell/src/bridge_host.hpp"
#include "shell/src/damage_probe.hpp"
#include "shell/src/desktop_alerts.hpp"
#include "shell/src/glib_support.hpp"
#include "shell/src/page_pump.hpp"
#include "shell/src/window_geometry.hpp"

namespace tapewell::gui::shell {
namespace {

constexpr std::size_t kMaxLoggedUriLength = 200;

std::string str(std::string_view text) {
    return std::string(text);
}

std::string loggable_uri(const char* uri) {
    std::string text = uri != nullptr ? uri : "(none)";
    if (text.size() > kMaxLoggedUriLength) {
        text.resize(kMaxLoggedUriLength);
        text += "...";
    }
    return text;
}

Error window_gone() {
    return Error{"the main window is closed"};
}

// Everything the shell owns on the main thread. One instance, created by
// run_shell() and never destroyed: runtime threads may hold the Frontend
// (and through it this object) until the process ends.
struct Shell final : MainWindowOps {
    Shell(const ShellOptions& options, CompiledIn compiled)
        : automation(options.automation),
          compiled_in(std::move(compiled)),
          bridge(options.bridge_secret, pump.queue()) {}

    Status set_title(const std::string& text) override {
        if (!window_open) {
            return window_gone();
        }
        gtk_window_set_title(GTK_WINDOW(window), text.c_str());
        title = text;
        // WebDriver reports the document title as the window title, so the
        // page's title follows the window's.
        pump.evaluate(title_script(title));
        return ok_status();
    }

    Status set_keep_above(bool enabled) override {
        if (!window_open) {
            return window_gone();
        }
        gtk_window_set_keep_above(GTK_WINDOW(window), enabled ? TRUE : FALSE);
        return ok_status();
    }

    Status close() override {
        if (!window_open) {
            return window_gone();
        }
        // As if the user had clicked the close button: delete-event, then
        // destroy, which ends the main loop.
        gtk_window_close(GTK_WINDOW(window));
        return ok_status();
    }

    const bool automation;
    CompiledIn compiled_in;
    PagePump pump;
    DesktopAlerts desktop_alerts;
    BridgeHost bridge;
    WebKitWebContext* context = nullptr;
    WebKitWebView* web_view = nullptr;
    GtkWidget* window = nullptr;
    bool window_open = false;
    std::string title = str(kInitialTitle);
    std::shared_ptr<QueuedFrontend> handle;
    std::unique_ptr<Application> application;
};

// --- web view policy -------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && is_app_uri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                log::gui()->warn("Refused navigation to {}", loggable_uri(uri));
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            log::gui()->warn("Refused to open a new window");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            break;
    }
    return FALSE;  // WebKit's default for responses: show what it can display
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return TRUE;  // handled: no menu
}

gboolean on_web_process_terminated(WebKitWebView* web_view,
                                   WebKitWebProcessTerminationReason reason, gpointer) {
    log::gui()->error("The page's web process ended ({}); reloading the page",
                      reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "over its memory limit");
    webkit_web_view_load_uri(web_view, str(kStartUri).c_str());
    return FALSE;
}

void on_web_view_close(WebKitWebView*, gpointer data) {
    // The web view asks to be closed when a WebDriver session closes its
    // window: close the program's window the way the user would.
    auto* shell = static_cast<Shell*>(data);
    if (Status closed = shell->close(); !closed) {
        log::gui()->warn("Could not close the window: {}", closed.error().text);
    }
}

// Each alert is told outside the window too (desktop_alerts.hpp), under the
// switches the settings hold now.
void on_page_event(void* data, const PageEvent& event) {
    if (event.name != kEventAlert) return;
    auto* shell = static_cast<Shell*>(data);
    if (!shell->application) return;
    shell->desktop_alerts.alert(event.payload_json, shell->application->saved_settings().alerts);
}

void on_page_loaded(void* data) {
    // A fresh document carries the page's own title; give it the window's.
    auto* shell = static_cast<Shell*>(data);
    shell->pump.evaluate(title_script(shell->title));
}

// --- automation -------------------------------------------------------------

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    // The session drives the program's one web view; it never gets another.
    return static_cast<Shell*>(data)->web_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    log::gui()->info("WebDriver automation session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, str(kProductName).c_str());
    webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionMicro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    connect_signal(session, "create-web-view", &on_automation_create_web_view, data);
}

// --- window -----------------------------------------------------------------

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->window_open = false;
    if (shell->handle) {
        shell->handle->main_window_closed();
    }
    gtk_main_quit();
}

std::string display_name() {
    for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
            return std::string(variable) + "=" + value;
        }
    }
    return "neither DISPLAY nor WAYLAND_DISPLAY is set";
}

Status build_web_view(Shell& shell) {
    shell.context = webkit_web_context_new_ephemeral();  // no cache or storage on disk
    if (shell.context == nullptr) {
        return Error{"the web context cannot be created"};
    }
    register_app_scheme(shell.context);
    if (shell.automation) {
        webkit_web_context_set_automation_allowed(shell.context, TRUE);
        connect_signal(shell.context, "automation-started", &on_automation_started, &shell);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (Status installed = shell.bridge.install(content); !installed) {
        return installed;
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, shell.automation ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The automation flag is construct-only, hence g_object_new.
    gpointer view =
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "user-content-manager",
                     content, "settings", settings, "is-controlled-by-automation",
                     shell.automation ? TRUE : FALSE, static_cast<void*>(nullptr));
    if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) {
        return Error{"the web view cannot be created"};
    }
    shell.web_view = WEBKIT_WEB_VIEW(view);
    connect_signal(shell.web_view, "decide-policy", &on_decide_policy, &shell);
    connect_signal(shell.web_view, "context-menu", &on_context_menu, &shell);
    connect_signal(shell.web_view, "web-process-terminated", &on_web_process_terminated, &shell);
    connect_signal(shell.web_view, "close", &on_web_view_close, &shell);
    shell.pump.attach(shell.web_view);
    shell.pump.on_page_loaded(&on_page_loaded, &shell);
    shell.pump.on_event(&on_page_event, &shell);
    shell.bridge.set_web_view(shell.web_view);
    attach_damage_probe(shell.web_view);
    return ok_status();
}

Status build_window(Shell& shell, bool keep_above, std::shared_ptr<SettingsStore> store) {
    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (shell.window == nullptr) {
        return Error{"the window cannot be created"};
    }
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_widget_set_name(shell.window, str(kMainWindowLabel).c_str());
    gtk_window_set_title(window, shell.title.c_str());
    keep_window_geometry(window, std::move(store), kInitialWidth, kInitialHeight);
    GdkGeometry geometry{};
    geometry.min_width = kMinWidth;
    geometry.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_decorated(window, TRUE);
    gtk_window_set_keep_above(window, keep_above ? TRUE : FALSE);
    gtk_window_set_icon(window, shell.compiled_in.window_icon.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.web_view));
    connect_signal(shell.window, "destroy", &on_window_destroy, &shell);
    shell.window_open = true;
    gtk_widget_show_all(shell.window);
    gtk_window_present(window);
    gtk_widget_grab_focus(GTK_WIDGET(shell.web_view));
    return ok_status();
}

}  // namespace

void set_process_identity() {
    g_set_prgname(str(kApplicationId).c_str());
    g_set_application_name(str(kProductName).c_str());
}

Status run_shell(const Args& args, const ShellOptions& options, CompiledIn compiled_in,
                 StartOptions start) {
    // The window draws nothing with OpenGL (the web view runs with hardware
    // acceleration off), and GDK's OpenGL set-up at initialisation loads the
    // GL driver stack: tens of milliseconds of start-up, 80-120 ms on a busy
    // two-core machine, on the path to the first page load. A GDK_GL the user
    // set is kept.
    g_setenv("GDK_GL", "disable", FALSE);
    // GTK reads no options of ours: the program's command line is its own.
    if (!gtk_init_check(nullptr, nullptr)) {
        return Error{"GTK cannot be initialised: cannot open the display (" + display_name() + ")"};
    }
    // GDK derives the window class from the program name while it
    // initialises; set it afterwards so that WM_CLASS names the application
    // id exactly, as the desktop entry's StartupWMClass expects.
    gdk_set_program_class(str(kApplicationId).c_str());
    std::shared_ptr<SettingsStore> store =
        start.settings ? start.settings : SettingsStore::in_memory();
    auto* shell =
        new Shell(options, std::move(compiled_in));  // lives until the process ends (see Shell)

    // Start-up runs three things side by side: the session's connect (on the
    // runtime threads), the web process (from the first load) and this
    // thread's window. The connect starts first, before the costly web
    // context: its events wait in the queue until the page can take them.
    // The state exists before the page is loaded, so no page call can arrive
    // ahead of it.
    shell->handle = std::make_shared<QueuedFrontend>(shell->pump.queue(), *shell);
    shell->application = std::make_unique<Application>(args, shell->handle, std::move(start));
    shell->application->setup();
    shell->bridge.set_application(shell->application.get());

    if (Status built = build_web_view(*shell); !built) {
        return built;
    }
    // The first load starts the web process, which takes longer to come up
    // than the window takes to build, so it goes first.
    webkit_web_view_load_uri(shell->web_view, str(kStartUri).c_str());
    const bool keep_above = shell->application->saved_settings().view.always_on_top;
    if (Status built = build_window(*shell, keep_above, std::move(store)); !built) {
        return built;
    }

    gtk_main();
    // The process ends without destructors (main.cpp): the recording is
    // written out here.
    shell->application->sync_recording();
    shell->application->flush_settings();
    return ok_status();
}

}  // namespace tapewell::gui::shell
