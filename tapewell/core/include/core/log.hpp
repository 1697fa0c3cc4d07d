// The process-wide logger. One sink shared by every target; each line is
//   2024-05-06T14:03:07.512034Z  INFO tapewell::ibkr: message
// (UTC time with microseconds, level right-aligned in five characters, the
// target, a colon, the message). The threshold is INFO and fixed: DEBUG and
// TRACE lines are never written. The level is coloured when the destination
// is a terminal, unless NO_COLOR is set to a non-empty value (use_colour).
//
// The message never carries a raw control character: each byte of a C0
// control (0x00-0x1F, tab and line breaks included), DEL (0x7F), a C1 control
// (U+0080-U+009F as UTF-8) or malformed UTF-8 is written as \xHH (lower-case
// hex, one escape per byte). A backslash stays as it is; well-formed printable
// UTF-8 is kept. So text from the network can neither drive the terminal nor
// start a line of its own. This holds for every logger, whatever the call site.
//
// Loggers are spdlog loggers and take fmt-style "{}" messages. Safe to use
// from any thread once install() has run; before it, lines go to a default
// logger on standard output in the same format.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace tapewell::log {

inline constexpr std::string_view kTargetGui = "tapewell_gui";
inline constexpr std::string_view kTargetIbkr = "tapewell::ibkr";
inline constexpr std::string_view kTargetRt = "tapewell::rt";
inline constexpr std::string_view kTargetBook = "tapewell::book";
inline constexpr std::string_view kTargetSim = "tws_sim";

enum class Destination { Stdout, Stderr };

// Installs the process-wide sink (standard output by default; tapewell-cli
// uses standard error so that its JSON lines own standard output). Colour is
// decided once, from NO_COLOR.
void install(Destination destination = Destination::Stdout);

// From now on only warnings and errors are written, by every logger, those
// created later included (tapewell-cli --heatmap prints nothing but errors
// and warnings). Any thread.
void warnings_only();

// While alive, every logger writes to an in-memory string instead (tests),
// with or without colour. Captures must end in the reverse order of creation.
class Capture {
  public:
    Capture(bool colour);
    ~Capture();
    std::string text() const;
    void clear();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The logger of a target, created on first use and attached to the sink.
std::shared_ptr<spdlog::logger> get(std::string_view target);

inline std::shared_ptr<spdlog::logger> gui() {
    return get(kTargetGui);
}
inline std::shared_ptr<spdlog::logger> ibkr() {
    return get(kTargetIbkr);
}

// Whether colours are on: only for a terminal, and never when NO_COLOR is
// set to a non-empty value (nullptr = unset). A log piped to a file or
// another program carries no escape sequences.
bool use_colour(const char* no_color_value, bool is_terminal);

}  // namespace tapewell::log
