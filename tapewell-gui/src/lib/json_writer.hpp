// A small append-only JSON writer for the page payloads: compact output, keys
// in the order written, doubles in the shortest form that reads back to the
// same value, non-finite doubles as null, text escaped as JSON with invalid
// UTF-8 replaced by U+FFFD (text from the network is not trusted to be valid).
// Hand-written rather than a DOM so that one publish costs no allocation per
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tapewell::gui {

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);

    void value(std::string_view s);
    void value(const char* s) { value(std::string_view(s)); }
    void value(double v);
    void value(std::int64_t v);
    void value(std::uint64_t v);
    void value(std::int32_t v) { value(static_cast<std::int64_t>(v)); }
    void value(std::uint32_t v) { value(static_cast<std::uint64_t>(v)); }
    void value(bool v);
    void null();

    template <class T>
    void value(const std::optional<T>& v) {
        if (v) {
            value(*v);
        } else {
            null();
        }
    }

    // key + value in one call.
    template <class T>
    void field(std::string_view k, const T& v) {
        key(k);
        value(v);
    }

private:
    void open(char c);
    void close(char c);
    void before_value();

    std::string& out_;
    bool need_comma_ = false;
};

// Appends `s` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tapewell::gui
