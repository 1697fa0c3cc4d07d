// One table file of an export being written: the bytes of its rows, as they
// come, into a new file, plain or as one zstd frame (--zstd, a .csv.zst that
// zstd, DuckDB and pandas read as it is). Bytes are gathered and written in
// pieces of about kPiece, so memory stays flat however many rows go in.
//
// One owner, one thread; not copyable. Every failure names the file and
// gives the system's (or zstd's) reason; after one, the file takes nothing
// more and close() repeats it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tapewell::exporter {

class TableFile {
  public:
    static constexpr std::size_t kPiece = std::size_t{1} << 20;

    // Creates `path` (which must not exist) for writing.
    static Result<TableFile> create(std::string path, bool zstd);

    TableFile(TableFile&&) noexcept;
    TableFile& operator=(TableFile&&) noexcept;
    ~TableFile();  // closes the file if close() was not called (nothing is removed)

    // The caller's row buffer: append to it, then call wrote().
    std::string& buffer() { return buffer_; }
    // Writes the buffer out once it holds a piece.
    Status wrote() {
        if (buffer_.size() < kPiece) return ok_status();
        return drain(false);
    }
    // Writes the rest (ends the zstd frame), flushes it to disk and closes the file.
    Status close();

    const std::string& path() const { return path_; }

  private:
    struct Compressor;
    TableFile(std::string path, int fd, std::unique_ptr<Compressor> zstd);
    Status drain(bool last);
    Status put(std::string_view bytes);
    Status fail(std::string text);

    std::string path_;
    int fd_ = -1;
    std::unique_ptr<Compressor> zstd_;
    std::string buffer_;
    std::string compressed_;
    std::optional<Error> error_;
};

}  // namespace tapewell::exporter
