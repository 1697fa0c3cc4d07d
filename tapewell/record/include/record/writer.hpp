// Encodes records into the bytes of a recording file. Pure: no I/O, no
// clock. The caller appends take_bytes() to the file, each result with one
// write(), so that a crash leaves whole chunks and at most a cut-short last
// one, which a Reader reports and skips.
//
// Records are grouped into chunks, each compressed on its own. A chunk is
// closed, and its bytes become available from take_bytes():
//  - by add(), before adding a record whose time is more than 1 s away from
//    the chunk's first record's (times: Frame::arrival_ns, SegmentHeader::started_ns);
//  - by add(), once the chunk holds 1 MiB of uncompressed records;
//  - by flush(). A caller that may go quiet calls it from a timer (once a
//    second), so that at most the last second is lost on a crash.
// No fsync is implied: what the OS has not written back is lost on a power cut.
//
// One Writer per file; not thread-safe. Memory is bounded by one open chunk
// plus the closed chunks not yet taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "record/format.hpp"
#include "record/record.hpp"

namespace tapewell::record {

class Writer {
  public:
    static constexpr int kDefaultLevel = 3;

    // The first bytes taken start with the file header. zstd_level is zstd's
    // compression level (1..19 are sensible).
    explicit Writer(int zstd_level = kDefaultLevel);
    ~Writer();
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;

    // Adds a record, possibly closing the open chunk first (see above). Error,
    // and nothing is added, for a frame before any segment header, a payload
    // over kMaxPayload or a symbol over kMaxSymbol bytes: a reader would refuse them.
    Status add(const Record& r);

    // Closes the open chunk, if it holds any record.
    void flush();

    // The bytes ready to append (file header, whole chunks); empty if none.
    std::string take_bytes();

    // Uncompressed bytes in the open chunk (for callers that report backlog).
    std::size_t open_chunk_size() const { return chunk_.size(); }

  private:
    void close_chunk();

    struct Compressor;
    std::unique_ptr<Compressor> zstd_;
    std::string out_;
    format::ChunkBuilder chunk_;  // the open chunk
    std::int64_t first_ns_ = 0;   // time of the open chunk's first record
    bool seen_segment_ = false;
};

}  // namespace tapewell::record
