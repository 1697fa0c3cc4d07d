// The page bridge's wire format, both directions. Pure text in, text out;
// no GTK or WebKit header.
//
// Page to native. The shell injects bridge_script() into the top frame of the
// app's own URIs at document start, before any page script runs. It defines
// one frozen, non-writable global:
//
//   window.__DEPTHGLASS__ = { invoke(name, args) -> Promise,
//                             listen(name, handler) -> Promise<unlisten> }
//
// invoke() posts one text message to the script message channel
// kBridgeChannel (a channel with reply): the JSON array
//   [secret, name, args]
// where `secret` is the per-process bridge secret (64 hex digits) that lives
// only inside the injected closure, `name` the command name and `args` the
// argument object ({} when omitted). The native side answers with the
// result's JSON text (the promise resolves with the parsed value) or with an
// error text (the promise rejects with that text as a plain string).
//
// Authentication: every frame and every document can reach the channel
// object itself, but only the injected closure knows the secret, and WebKit
// injects it only into the top frame of documents whose URI matches the app
// origin. The native side also checks that the web view currently shows an
// app URI. A call that fails either check is refused with an error and never
// reaches a command.
//
// Native to page. Events go in batches: one script evaluation per batch,
// built by dispatch_script(), calls window.__DEPTHGLASS_DISPATCH__ with an
// array of [name, payload, queuedAt] triples in emission order; each listener
// of `name` receives {event: name, payload, queuedAt}. queuedAt is when the
// shell received the event (wall clock, ms since the Unix epoch), so the page
// can tell how long an event took to reach the document; it is left out (and
// undefined on the page) when unknown. Payloads are inserted as JSON literals and
// must be valid JSON (the event queue checks this on entry); names are
// written as JSON strings. No other text from outside the shell ever becomes
// part of an evaluated script.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace tapewell::gui::shell {

// Name of the script message channel (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeChannel = "depthglass";

// A new random bridge secret: 64 lower-case hex digits from the kernel's
// random source. Fails only when no random source is available.
Result<std::string> new_bridge_secret();

// The user script that defines window.__DEPTHGLASS__ and the dispatch entry
// point, with `secret` (64 hex digits) compiled into its closure.
std::string bridge_script(std::string_view secret);

// One decoded page call.
struct BridgeCall {
    std::string command;    // command name, exactly as sent
    std::string args_json;  // the argument object, compact JSON
};

// Decodes and authenticates one message text. Errors (the text is what the
// page's promise rejects with):
//   - the secret is missing or wrong: the call is refused;
//   - not a JSON array of exactly three elements, a name that is not text, or
//     arguments that are not an object: the call is malformed.
// Never throws.
Result<BridgeCall> decode_call(std::string_view message, std::string_view secret);

// One queued event.
struct PageEvent {
    std::string name;
    std::string payload_json;       // a valid JSON text
    std::int64_t queued_at_ms = 0;  // wall clock when queued; 0: unknown
};

// The script that delivers `events` (at least one) to the page in one
// evaluation, in order.
std::string dispatch_script(std::span<const PageEvent> events);

// The script that sets the document title to `title` (any text; it is
// written as a JSON string literal).
std::string title_script(std::string_view title);

// Whether `text` is exactly one valid JSON value (surrounding white space
// allowed). Used to admit event payloads.
bool is_json_value(std::string_view text);

}  // namespace tapewell::gui::shell
