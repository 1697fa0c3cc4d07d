// Decodes the bytes of a recording file into records: feed/next, like the
// wire codec. Pure: the caller reads the file and feeds its bytes in any
// pieces.
//
// A chunk's records are yielded only once the whole chunk has arrived and
// checked out (lengths, checksums, decompression, every record, the count),
// so a cut-short or damaged chunk never yields part of itself.
//
// Damage, and what next() does about it:
//  - a file cut short (a crash while writing): every whole chunk's records,
//    then nullopt; mid_chunk() is then true and offset() is where the cut
//    chunk starts. Not an error: the caller may warn.
//  - a corrupt chunk (bad magic, checksum, lengths, count, record bytes): an
//    Error "corrupt chunk at offset N: ..." after the records of the chunks
//    before it.
//  - no recording: "not a recording (bad magic)"; after finish() with no bytes,
//    "empty file (not a recording)".
//  - a newer format: "recording format version V is newer than this program
//    reads (1)".
// An Error stops the reader for good: next() keeps returning it and feed()
// drops its bytes.
//
// Memory: a hostile header cannot claim more than 64 MiB of uncompressed
// chunk; beyond that, buffering is one chunk plus the bytes fed since next()
// last returned nullopt. One Reader per file; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "record/record.hpp"

namespace tapewell::record {

class Reader {
  public:
    Reader();
    ~Reader();
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;

    void feed(std::string_view bytes);

    // The input has ended; feed() must not be called again. Needed only to
    // tell an empty file from one whose bytes have not arrived yet.
    void finish();

    // The next record; nullopt when more bytes are needed (or, after
    // finish(), at the end of the recording). Errors: see above.
    Result<std::optional<Record>> next();

    // The same as next(), record for record and Error for Error, with a
    // frame's payload as a view into the reader's decoded chunk instead of a
    // copy: valid until the next call of next() or next_view() (or the
    // reader's end). For readers that use each frame at once.
    Result<std::optional<RecordView>> next_view();

    // Whether the bytes fed so far end inside the file header or a chunk:
    // once next() has returned nullopt at the end of the input, whether the
    // file was cut short.
    bool mid_chunk() const { return pos_ < buf_.size(); }

    // File offset of the first byte not yet consumed: the end of the last
    // whole chunk decoded (the start of the cut-short chunk, if any).
    std::uint64_t offset() const { return offset_; }

  private:
    Status read_file_header();
    // Decodes the next whole chunk into pending_; false when more bytes are needed.
    Result<bool> read_chunk();
    Error fail(std::string text);
    void consume(std::size_t n);

    struct Decompressor;
    std::unique_ptr<Decompressor> zstd_;
    std::string buf_;
    std::size_t pos_ = 0;       // first unconsumed byte of buf_
    std::uint64_t offset_ = 0;  // file offset of buf_[pos_]
    bool header_done_ = false;
    bool finished_ = false;
    bool seen_segment_ = false;
    std::uint16_t version_ = 0;
    // The current chunk's uncompressed bytes, which pending_'s frames view;
    // kept for the next chunk when it fits.
    std::unique_ptr<char[]> raw_;
    std::size_t raw_capacity_ = 0;
    std::vector<RecordView> pending_;  // the current chunk's records not yet returned
    std::size_t next_pending_ = 0;
    std::optional<Error> error_;
};

}  // namespace tapewell::record
