#include "core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "core/utf8.hpp"

namespace tapewell::log {
namespace {

// spdlog's own level names are lower case ("warning", "critical"); the line
// format wants upper case, right-aligned in five characters. Critical has no
// name of its own in that format and is written as ERROR.
spdlog::string_view_t level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return " INFO";
        case spdlog::level::warn:
            return " WARN";
        default:
            return "ERROR";
    }
}

const char* level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "\x1b[35m";
        case spdlog::level::debug:
            return "\x1b[34m";
        case spdlog::level::info:
            return "\x1b[32m";
        case spdlog::level::warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

constexpr std::string_view kColourReset = "\x1b[0m";

class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const auto name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

void append_escaped_byte(unsigned char byte, spdlog::memory_buf_t& dest) {
    constexpr char kHex[] = "0123456789abcdef";
    const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
    dest.append(escaped, escaped + sizeof escaped);
}

// Messages carry text from TWS (notices, error texts, company and market
// maker names). Written raw, an ESC sequence in it could recolour or rewrite
// the terminal and a CR or LF could forge a log line, so every byte of a C0
// control, DEL, a C1 control (U+0080-U+009F, two bytes in UTF-8) or malformed
// UTF-8 is written as \xHH instead. Each \xHH stands for one byte of the
// original message; well-formed printable UTF-8 passes unchanged.
void append_escaped_message(std::string_view text, spdlog::memory_buf_t& dest) {
    std::size_t clean = 0;  // start of the run not yet copied
    std::size_t i = 0;
    const auto flush = [&](std::size_t end) {
        dest.append(text.data() + clean, text.data() + end);
    };
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            ++i;
            continue;
        }
        std::size_t length = 0;  // of a C1 control: all its bytes are escaped
        if (byte >= 0x80) {
            const Utf8Char c = decode_utf8(text.substr(i));
            if (c.length > 0 && c.code_point > 0x9F) {
                i += c.length;
                continue;
            }
            length = c.length;
        }
        flush(i);
        if (length == 0) {
            length = 1;  // a control or a byte that starts no sequence
        }
        for (std::size_t k = 0; k < length; ++k) {
            append_escaped_byte(static_cast<unsigned char>(text[i + k]), dest);
        }
        i += length;
        clean = i;
    }
    flush(text.size());
}

class MessageFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        append_escaped_message(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<MessageFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto formatter =
        std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<LevelFlag>('*');
    formatter->add_flag<MessageFlag>('&');
    // %^ and %$ mark the coloured range; the sink decides whether to colour it.
    // %& is the message with its control characters escaped, never spdlog's
    // raw %v.
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %&");
    return formatter;
}

// The one sink every logger writes to. Its destination (a stream or a test
// capture) can be swapped at run time, so loggers handed out before install()
// or before a Capture keep working and follow the switch.
class SharedSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    SharedSink(std::FILE* file, bool colour)
        : spdlog::sinks::base_sink<std::mutex>(make_line_formatter()),
          file_(file),
          colour_(colour) {
        // The sink's own level is the floor that holds even if someone lowers a
        // logger's level (spdlog::set_level, SPDLOG_LEVEL via cfg helpers).
        set_level(spdlog::level::info);
    }

    struct Destination {
        std::FILE* file = nullptr;
        std::string* capture = nullptr;
        bool colour = false;
    };

    Destination exchange(Destination next) {
        std::lock_guard lock(mutex_);
        Destination previous{file_, capture_, colour_};
        file_ = next.file;
        capture_ = next.capture;
        colour_ = next.colour;
        return previous;
    }

    template <class F>
    auto with_capture_locked(F&& f) {
        std::lock_guard lock(mutex_);
        return f();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const std::string_view text(line.data(), line.size());
        if (colour_ && msg.color_range_end > msg.color_range_start) {
            const std::string_view colour = level_colour(msg.level);
            write(text.substr(0, msg.color_range_start));
            write(colour);
            write(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
            write(kColourReset);
            write(text.substr(msg.color_range_end));
        } else {
            write(text);
        }
        // Lines are rare (INFO and up); flushing each one keeps the log current
        // when standard output is a pipe and the process is killed.
        if (file_ != nullptr) {
            std::fflush(file_);
        }
    }

    void flush_() override {
        if (file_ != nullptr) {
            std::fflush(file_);
        }
    }

    // The line format is part of the program's output contract; a global
    // spdlog::set_pattern from some library must not change it.
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

  private:
    void write(std::string_view part) {
        if (capture_ != nullptr) {
            capture_->append(part);
        } else if (file_ != nullptr) {
            std::fwrite(part.data(), 1, part.size(), file_);
        }
    }

    std::FILE* file_;
    std::string* capture_ = nullptr;
    bool colour_;
};

struct Registry {
    std::shared_ptr<SharedSink> sink;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Whether lines written to `file` get colours (use_colour).
bool colour_for(std::FILE* file) {
    return use_colour(std::getenv("NO_COLOR"), ::isatty(::fileno(file)) == 1);
}

Registry& registry() {
    // Never destroyed: loggers may be used from threads still running while
    // static destructors run at exit.
    static Registry* r = [] {
        auto* created = new Registry;
        created->sink = std::make_shared<SharedSink>(stdout, colour_for(stdout));
        return created;
    }();
    return *r;
}

std::shared_ptr<spdlog::logger> make_logger(std::string name) {
    auto logger = std::make_shared<spdlog::logger>(std::move(name), registry().sink);
    logger->set_level(spdlog::level::info);
    return logger;
}

}  // namespace

bool use_colour(const char* no_color_value, bool is_terminal) {
    return is_terminal && (no_color_value == nullptr || no_color_value[0] == '\0');
}

void install(Destination destination) {
    auto& r = registry();
    std::FILE* file = destination == Destination::Stderr ? stderr : stdout;
    r.sink->exchange({file, nullptr, colour_for(file)});
    // Code that logs through spdlog's free functions (spdlog::info) lands on
    // the same sink, with the same format and threshold.
    spdlog::set_default_logger(make_logger("tapewell"));
}

void warnings_only() {
    // Every logger writes through the one sink: its floor holds for all.
    registry().sink->set_level(spdlog::level::warn);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) {
        return it->second;
    }
    auto logger = make_logger(std::string(target));
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

struct Capture::Impl {
    std::string text;
    SharedSink::Destination previous;
};

Capture::Capture(bool colour) : impl_(std::make_unique<Impl>()) {
    impl_->previous = registry().sink->exchange({nullptr, &impl_->text, colour});
}

Capture::~Capture() {
    registry().sink->exchange(impl_->previous);
}

std::string Capture::text() const {
    return registry().sink->with_capture_locked([this] { return impl_->text; });
}

void Capture::clear() {
    registry().sink->with_capture_locked([this] { impl_->text.clear(); });
}

}  // namespace tapewell::log
