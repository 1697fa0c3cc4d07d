// The fields of the exported tables as RFC 4180 CSV: one line per row, fields
// separated by commas, lines ended by CR LF, a text field quoted (its quotes
// doubled) when it holds a comma, a quote, CR or LF, or begins or ends with a
// space. Numbers are written the same in every locale: integers in decimal,
// doubles in the shortest form that reads back to the same value, with `.`
// for the decimal point ("nan", "inf", "-inf" for the others). Times are UTC,
// ISO 8601 with microseconds ("2024-05-06T14:03:07.512034Z"). A field left
// empty (CsvRow::null) is what the readers take as a missing value.
//
// Texts come from TWS and may hold any bytes: a byte that is no part of a
// well-formed UTF-8 character is written as U+FFFD, so every table is UTF-8.
//
// Pure; any thread. A CsvRow appends to a string its caller owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tapewell::exporter {

// Appends `ns` (since the Unix epoch, any int64) as a UTC time with
// microseconds, the nanoseconds below them cut off (so the text sorts as
// the number does).
void append_utc_time(std::string& out, std::int64_t ns);

// Appends `text` as one CSV field, quoted when it must be.
void append_csv_text(std::string& out, std::string_view text);

// Appends `value` in its shortest round-trip form, locale-free.
void append_csv_double(std::string& out, double value);

void append_csv_int(std::string& out, std::int64_t value);

// One CSV line being written: each call adds one field (the comma before it
// included); end() closes the line.
class CsvRow {
  public:
    explicit CsvRow(std::string& out) : out_(out) {}

    CsvRow& text(std::string_view v) {
        sep();
        append_csv_text(out_, v);
        return *this;
    }
    CsvRow& integer(std::int64_t v) {
        sep();
        append_csv_int(out_, v);
        return *this;
    }
    CsvRow& number(double v) {
        sep();
        append_csv_double(out_, v);
        return *this;
    }
    CsvRow& number(const std::optional<double>& v) {
        if (!v) return null();
        return number(*v);
    }
    CsvRow& boolean(bool v) {
        sep();
        out_.append(v ? "true" : "false");
        return *this;
    }
    CsvRow& time(std::int64_t ns) {
        sep();
        append_utc_time(out_, ns);
        return *this;
    }
    CsvRow& null() {
        sep();
        return *this;
    }
    void end() { out_.append("\r\n"); }

  private:
    void sep() {
        if (!first_) out_.push_back(',');
        first_ = false;
    }
    std::string& out_;
    bool first_ = true;
};

// A header line of `names` (each a plain name that needs no quoting).
template <class Names>
void append_csv_header(std::string& out, const Names& names) {
    CsvRow row(out);
    for (std::string_view n : names) row.text(n);
    row.end();
}

}  // namespace tapewell::exporter
