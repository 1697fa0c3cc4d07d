// A small append-only JSON writer for the page payloads: compact output, keys
// in the order written, doubles in the shortest form that reads back to the
// same value, non-finite doubles as null, text escaped as JSON with invalid
// UTF-8 replaced by U+FFFD (text from the network is not trusted to be valid).
// Hand-written rather than a DOM so that one publish costs no allocation per
// value.
//
// The writer collects its text in a small buffer of its own and appends it
// to the target string in pieces: the target holds everything written only
// after flush() or once the writer is destroyed. One writer per target at a
// time; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tapewell::gui {

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}
    ~JsonWriter() { flush(); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Moves the buffered text to the target string.
    void flush() {
        out_.append(buf_, len_);
        len_ = 0;
    }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        before_value();
        string(k);
        put(':');
        need_comma_ = false;
    }

    void value(std::string_view s) {
        before_value();
        string(s);
    }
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

    // Writes `json`, a complete JSON value made elsewhere, as the next value.
    void raw(std::string_view json) {
        before_value();
        flush();
        out_.append(json);
    }

    // Writes `s` as a quoted JSON string, with no comma before it.
    void string(std::string_view s);

  private:
    static constexpr std::size_t kBufferSize = 512;

    void open(char c) {
        before_value();
        put(c);
        need_comma_ = false;
    }
    void close(char c) {
        put(c);
        need_comma_ = true;
    }
    void before_value() {
        if (need_comma_) put(',');
        need_comma_ = true;
    }
    void put(char c) {
        if (len_ == kBufferSize) flush();
        buf_[len_++] = c;
    }
    void put(std::string_view s) {
        if (s.size() > kBufferSize - len_) {
            flush();
            if (s.size() > kBufferSize) {
                out_.append(s);
                return;
            }
        }
        std::memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    // Room for `n` <= kBufferSize more characters at buf_ + len_.
    char* room(std::size_t n) {
        if (n > kBufferSize - len_) flush();
        return buf_ + len_;
    }

    std::string& out_;
    bool need_comma_ = false;
    std::size_t len_ = 0;
    char buf_[kBufferSize];
};

// Appends `s` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tapewell::gui
