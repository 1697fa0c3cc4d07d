#include "shell/src/glib_log.hpp"

#include <glib.h>

#include <cstring>
#include <string_view>

#include "core/log.hpp"

namespace tapewell::gui::shell {
namespace {

constexpr std::string_view kGlOffNotice =
    "Disabled hardware acceleration because GTK failed to initialize GL";

std::string_view field_text(const GLogField& field) {
    if (field.value == nullptr) {
        return {};
    }
    const char* text = static_cast<const char*>(field.value);
    // A negative length means NUL-terminated text.
    return field.length < 0 ? std::string_view(text)
                            : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                gpointer) {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
            domain = field_text(fields[i]);
        } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
            message = field_text(fields[i]);
        }
    }
    spdlog::level::level_enum spd_level = spdlog::level::debug;
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
        spd_level = spdlog::level::err;
    } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
        spd_level = spdlog::level::warn;
    } else if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
        spd_level = spdlog::level::info;
    }
    // The shell turns GDK's OpenGL off on purpose (shell.cpp), and WebKit
    // warns about it once per start: expected, so not a warning here.
    if (message.starts_with(kGlOffNotice)) {
        spd_level = spdlog::level::debug;
    }
    log::get(domain)->log(spd_level, "{}", message);
    // GLib itself aborts after a fatal (ERROR) message; nothing to do here.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
    g_log_set_writer_func(write_glib_log, nullptr, nullptr);
}

}  // namespace tapewell::gui::shell
