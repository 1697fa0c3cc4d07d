#include "shell/src/bridge_host.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "core/log.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/src/glib_support.hpp"

namespace tapewell::gui::shell {
namespace {

// The one answer owed to one page call. Copies of the reply callback share
// it; the first answer wins, and if every holder lets go without answering
// (a handler dropped its reply) the page still gets an error rather than a
// promise that never settles. The answer is sent from a UiQueue task because
// WebKit objects belong to the main thread, and the holders may be anywhere.
class ReplySlot {
  public:
    ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<UiQueue> queue)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(static_cast<JSCContext*>(g_object_ref(context))),
          queue_(std::move(queue)) {}

    ~ReplySlot() { answer(Error{"bridge: the command ended without an answer"}); }

    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    // Any thread.
    void answer(Result<std::string> result) {
        if (answered_.exchange(true)) {
            return;
        }
        queue_->push_task([reply = reply_, context = context_, result = std::move(result)] {
            send(reply, context, result);
        });
    }

  private:
    // Main thread. Releases the references the slot took.
    static void send(WebKitScriptMessageReply* reply, JSCContext* context,
                     const Result<std::string>& result) {
        if (result.ok()) {
            // The result travels as JSON text; the bridge script parses it,
            // so every value keeps exactly the form the command wrote.
            GObjectPtr<JSCValue> value(jsc_value_new_string(context, result.value().c_str()));
            webkit_script_message_reply_return_value(reply, value.get());
        } else {
            webkit_script_message_reply_return_error_message(reply, result.error().text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    WebKitScriptMessageReply* const reply_;
    JSCContext* const context_;
    const std::shared_ptr<UiQueue> queue_;
    std::atomic<bool> answered_{false};
};

}  // namespace

BridgeHost::BridgeHost(std::string secret, std::shared_ptr<UiQueue> queue)
    : secret_(std::move(secret)), queue_(std::move(queue)) {}

Status BridgeHost::install(WebKitUserContentManager* manager) {
    const std::string channel(kBridgeChannel);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, channel.c_str(), nullptr)) {
        return Error{"the script message channel \"" + channel + "\" cannot be registered"};
    }
    const std::string signal = "script-message-with-reply-received::" + channel;
    connect_signal(manager, signal.c_str(), &BridgeHost::on_message, this);

    const std::string source = bridge_script(secret_);
    const std::string pattern(kAppUriPattern);
    const char* const allow_list[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return ok_status();
}

gboolean BridgeHost::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<BridgeHost*>(self_ptr);
    auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value), self->queue_);

    // The web view must be showing one of our documents: the secret proves
    // the caller is our injected closure, this proves the document around it
    // is still ours.
    const char* uri =
        self->web_view_ != nullptr ? webkit_web_view_get_uri(self->web_view_) : nullptr;
    if (self->application_ == nullptr || uri == nullptr || !is_app_uri(uri)) {
        log::gui()->warn("Refused a page call: the web view is not showing the application page");
        slot->answer(Error{"bridge: call refused: it did not come from the application page"});
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        log::gui()->warn("Refused a page call: the message is not text");
        slot->answer(Error{"bridge: malformed call: expected [secret, name, args]"});
        return TRUE;
    }
    const GCharPtr text(jsc_value_to_string(value));
    Result<BridgeCall> call = decode_call(text.get(), self->secret_);
    if (!call) {
        log::gui()->warn("Refused a page call: {}", call.error().text);
        slot->answer(std::move(call).error());
        return TRUE;
    }
    try {
        self->application_->invoke(
            call->command, call->args_json,
            [slot](Result<std::string> result) { slot->answer(std::move(result)); });
    } catch (const std::exception& e) {
        log::gui()->error("Command {} could not be started: {}", call->command, e.what());
        slot->answer(Error{"bridge: the command could not be started"});
    }
    return TRUE;
}

}  // namespace tapewell::gui::shell
