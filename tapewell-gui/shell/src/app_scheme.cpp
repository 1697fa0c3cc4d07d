#include "shell/src/app_scheme.hpp"

#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "shell/app_config.hpp"
#include "shell/src/compiled_in.hpp"
#include "shell/src/glib_support.hpp"

namespace tapewell::gui::shell {
namespace {

void finish(WebKitURISchemeRequest* request, GBytes* body, guint status, const char* content_type) {
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    // The policy goes with every response, error pages included, so no
    // document of this origin ever runs without it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::optional<PageAsset> asset = find_page_asset(uri != nullptr ? uri : "");
    GBytes* body = asset ? compiled_in_file(asset->resource_name) : nullptr;
    if (body == nullptr) {
        static constexpr char kNotFound[] = "Not Found";
        GBytes* not_found = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
        finish(request, not_found, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8");
        g_bytes_unref(not_found);
        return;
    }
    finish(request, body, SOUP_STATUS_OK, std::string(asset->content_type).c_str());
    g_bytes_unref(body);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_app_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tapewell::gui::shell
