// The app's own URI scheme (depthglass://app/...), which serves the three
// compiled-in page files with their MIME type and the content security
// policy header. Every other URI of the scheme answers 404.
#pragma once

#include <webkit2/webkit2.h>

namespace tapewell::gui::shell {

// Registers the scheme with `context`: its handler, and the security flags
// the page needs (a secure context; CORS-enabled so that module scripts and
// fetches of its own files work). Main thread, before any web view of the
// context loads.
void register_app_scheme(WebKitWebContext* context);

}  // namespace tapewell::gui::shell
