#include "shell/bridge_protocol.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tapewell::gui::shell {
namespace {

using json = nlohmann::json;

constexpr std::size_t kSecretBytes = 32;

// The injected bridge. It runs before the page's own script, so the built-ins
// it captures (JSON.stringify, JSON.parse, the channel's postMessage) are the
// real ones, and the page can neither read the secret nor replace the two
// globals afterwards. The secret is concatenated into the message text rather
// than passed through JSON.stringify, so no page-defined toJSON can see it.
constexpr std::string_view kBridgeScriptHead = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.depthglass;
  if (!channel) {
    return;
  }
  const SECRET = ")JS";

constexpr std::string_view kBridgeScriptTail = R"JS(";
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const report = typeof window.reportError === 'function'
    ? window.reportError.bind(window)
    : (e) => console.error(e);
  const errorText = (e) =>
    (e !== null && typeof e === 'object' && typeof e.message === 'string') ? e.message : String(e);

  function invoke(name, args) {
    let message;
    try {
      message = '["' + SECRET + '",' + stringify(name) + ',' +
        stringify(args === undefined ? {} : args) + ']';
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(message).then((text) => parse(text), (e) => { throw errorText(e); });
  }

  // event name -> Map(listener id -> handler)
  const listeners = new Map();
  let nextId = 1;

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject('listen: the handler must be a function');
    }
    const name = String(event);
    let byId = listeners.get(name);
    if (!byId) {
      byId = new Map();
      listeners.set(name, byId);
    }
    const id = nextId++;
    byId.set(id, handler);
    let active = true;
    const unlisten = () => {
      if (!active) {
        return;
      }
      active = false;
      byId.delete(id);
      if (byId.size === 0 && listeners.get(name) === byId) {
        listeners.delete(name);
      }
    };
    return Promise.resolve(unlisten);
  }

  // Called by the shell with [[name, payload, queuedAt], ...] in emission order. One
  // failing handler does not keep the others or the rest of the batch from
  // running.
  function dispatch(batch) {
    for (let i = 0; i < batch.length; i++) {
      const name = batch[i][0];
      const byId = listeners.get(name);
      if (!byId) {
        continue;
      }
      const payload = batch[i][1];
      const queuedAt = batch[i][2];
      for (const handler of Array.from(byId.values())) {
        try {
          handler({ event: name, payload, queuedAt });
        } catch (e) {
          report(e);
        }
      }
    }
  }

  const define = (key, value) => Object.defineProperty(window, key,
    { value, writable: false, configurable: false, enumerable: false });
  define('__DEPTHGLASS__', Object.freeze({ invoke, listen }));
  define('__DEPTHGLASS_DISPATCH__', dispatch);
})();
)JS";

constexpr std::string_view kDispatchHead = "window.__DEPTHGLASS_DISPATCH__([";
constexpr std::string_view kDispatchTail = "]);";

std::string json_string(std::string_view text) {
    // Replace invalid UTF-8 rather than throw: a title or event name is
    // shown, never trusted.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = static_cast<unsigned char>(
            diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    }
    return diff == 0;
}

Error refused() {
    return Error{"bridge: call refused: it did not come from the application page"};
}

}  // namespace

Result<std::string> new_bridge_secret() {
    std::array<unsigned char, kSecretBytes> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error{"no random source for the bridge secret (getrandom failed, errno " +
                         std::to_string(errno) + ")"};
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        secret.push_back(kHex[b >> 4]);
        secret.push_back(kHex[b & 0x0f]);
    }
    return secret;
}

std::string bridge_script(std::string_view secret) {
    std::string script;
    script.reserve(kBridgeScriptHead.size() + secret.size() + kBridgeScriptTail.size());
    script.append(kBridgeScriptHead).append(secret).append(kBridgeScriptTail);
    return script;
}

Result<BridgeCall> decode_call(std::string_view message, std::string_view secret) {
    // A raw NUL is never valid JSON, but the parser would stop there as if
    // the text ended and ignore the rest.
    const json call = message.find('\0') == std::string_view::npos
                          ? json::parse(message, nullptr, /*allow_exceptions=*/false)
                          : json(json::value_t::discarded);
    if (call.is_discarded() || !call.is_array() || call.empty()) {
        return Error{"bridge: malformed call: expected [secret, name, args]"};
    }
    // Authenticate before looking at anything else, so a foreign caller learns
    // nothing about the shape the native side expects beyond the refusal.
    if (!call[0].is_string() ||
        !equal_in_constant_time(call[0].get_ref<const std::string&>(), secret)) {
        return refused();
    }
    if (call.size() != 3) {
        return Error{"bridge: malformed call: expected [secret, name, args]"};
    }
    if (!call[1].is_string()) {
        return Error{"bridge: malformed call: the command name must be text"};
    }
    if (!call[2].is_object()) {
        return Error{"bridge: malformed call: the arguments must be an object"};
    }
    BridgeCall decoded;
    decoded.command = call[1].get<std::string>();
    decoded.args_json = call[2].dump(-1, ' ', false, json::error_handler_t::replace);
    return decoded;
}

std::string dispatch_script(std::span<const PageEvent> events) {
    std::size_t size = kDispatchHead.size() + kDispatchTail.size();
    for (const PageEvent& event : events) {
        size += event.name.size() + event.payload_json.size() + 24;
    }
    std::string script;
    script.reserve(size);
    script.append(kDispatchHead);
    bool first = true;
    for (const PageEvent& event : events) {
        if (!first) {
            script.push_back(',');
        }
        first = false;
        script.push_back('[');
        script.append(json_string(event.name));
        script.push_back(',');
        script.append(event.payload_json);
        if (event.queued_at_ms > 0) {
            std::array<char, 24> digits{};
            const auto end =
                std::to_chars(digits.data(), digits.data() + digits.size(), event.queued_at_ms).ptr;
            script.push_back(',');
            script.append(digits.data(), end);
        }
        script.push_back(']');
    }
    script.append(kDispatchTail);
    return script;
}

std::string title_script(std::string_view title) {
    return "document.title = " + json_string(title) + ";";
}

bool is_json_value(std::string_view text) {
    // The parser stops at a NUL byte as if the text ended there, so a text
    // with one would be admitted with whatever follows it.
    return text.find('\0') == std::string_view::npos && json::accept(text);
}

}  // namespace tapewell::gui::shell
