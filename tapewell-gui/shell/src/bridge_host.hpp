// BridgeHost: the native end of the page bridge. It registers the script
// message channel (with reply) and the injected bridge script on a user
// content manager, authenticates and decodes each call (bridge_protocol.hpp
// describes the format and the checks), hands it to Application::invoke, and
// answers every call exactly once on the main thread, through the UiQueue, so
// a reply never overtakes an event queued before it.
//
// Main thread only. Created once and kept until the process ends.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "live/application.hpp"
#include "shell/ui_queue.hpp"

namespace tapewell::gui::shell {

class BridgeHost {
  public:
    BridgeHost(std::string secret, std::shared_ptr<UiQueue> queue);
    BridgeHost(const BridgeHost&) = delete;
    BridgeHost& operator=(const BridgeHost&) = delete;

    // Registers the channel and adds the bridge script, injected at document
    // start into the top frame of app URIs only. Fails when WebKit refuses
    // the channel name.
    Status install(WebKitUserContentManager* manager);

    // The web view whose current URI every call is checked against, and the
    // application that runs the commands. Both must be set before the page
    // is loaded; calls that arrive without them are refused.
    void set_web_view(WebKitWebView* web_view) { web_view_ = web_view; }
    void set_application(Application* application) { application_ = application; }

  private:
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);

    const std::string secret_;
    const std::shared_ptr<UiQueue> queue_;
    WebKitWebView* web_view_ = nullptr;
    Application* application_ = nullptr;
};

}  // namespace tapewell::gui::shell
