#include "record/reader.hpp"

#include <zstd.h>

#include <algorithm>
#include <new>

#include "record/crc32c.hpp"
#include "record/format.hpp"

namespace tapewell::record {

struct Reader::Decompressor {
    Decompressor() : ctx(ZSTD_createDCtx()) {
        if (ctx == nullptr) throw std::bad_alloc();
    }
    ~Decompressor() { ZSTD_freeDCtx(ctx); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    ZSTD_DCtx* ctx;
};

Reader::Reader() : zstd_(std::make_unique<Decompressor>()) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

void Reader::feed(std::string_view bytes) {
    if (error_ || finished_) return;
    buf_.append(bytes);
}

void Reader::finish() {
    finished_ = true;
}

Result<std::optional<Record>> Reader::next() {
    auto view = next_view();
    if (!view) return view.error();
    if (!*view) return std::optional<Record>();
    return std::optional<Record>(to_record(std::move(**view)));
}

Result<std::optional<RecordView>> Reader::next_view() {
    if (error_) return *error_;
    if (next_pending_ < pending_.size())
        return std::optional<RecordView>(std::move(pending_[next_pending_++]));
    pending_.clear();
    next_pending_ = 0;
    if (!header_done_) {
        if (auto st = read_file_header(); !st) return st.error();
        if (!header_done_) return std::optional<RecordView>();
    }
    auto got = read_chunk();
    if (!got) return got.error();
    if (!*got) return std::optional<RecordView>();
    next_pending_ = 1;
    return std::optional<RecordView>(std::move(pending_[0]));
}

Status Reader::read_file_header() {
    const std::string_view avail = std::string_view(buf_).substr(pos_);
    // Check the magic as soon as its first bytes are in, so that a text file
    // or a picture is refused at once rather than taken for a cut-short recording.
    const auto magic = format::kFileMagic;
    if (avail.substr(0, magic.size()) != magic.substr(0, std::min(avail.size(), magic.size())))
        return fail("not a recording (bad magic)");
    if (avail.size() < format::kFileHeaderSize) {
        if (finished_ && avail.empty()) return fail("empty file (not a recording)");
        return ok_status();
    }
    const auto version = static_cast<unsigned>(static_cast<unsigned char>(avail[8])) |
                         static_cast<unsigned>(static_cast<unsigned char>(avail[9])) << 8;
    if (version > kFormatVersion)
        return fail("recording format version " + std::to_string(version) +
                    " is newer than this program reads (" + std::to_string(kFormatVersion) + ")");
    if (version == 0) return fail("recording format version 0 is not valid");
    version_ = static_cast<std::uint16_t>(version);
    consume(format::kFileHeaderSize);
    header_done_ = true;
    return ok_status();
}

Result<bool> Reader::read_chunk() {
    const std::string_view avail = std::string_view(buf_).substr(pos_);
    if (avail.size() < format::kChunkHeaderSize) return false;
    const std::string at = "corrupt chunk at offset " + std::to_string(offset_) + ": ";
    auto h = format::parse_chunk_header(avail.substr(0, format::kChunkHeaderSize));
    if (!h) return fail(at + h.error().text);
    if (avail.size() - format::kChunkHeaderSize < h->compressed_size) return false;
    const auto packed = avail.substr(format::kChunkHeaderSize, h->compressed_size);
    if (crc32c(packed) != h->data_crc) return fail(at + "checksum mismatch");

    // Uninitialised on purpose: up to 64 MiB that zstd overwrites at once.
    // The buffer is kept for the next chunk, unless this one is much smaller
    // (one huge chunk must not pin its memory for the rest of the file).
    if (h->raw_size > raw_capacity_ ||
        (raw_capacity_ > 2 * format::kChunkTarget && h->raw_size < raw_capacity_ / 2)) {
        raw_.reset();
        raw_ = std::make_unique_for_overwrite<char[]>(h->raw_size);
        raw_capacity_ = h->raw_size;
    }
    const auto n =
        ZSTD_decompressDCtx(zstd_->ctx, raw_.get(), h->raw_size, packed.data(), packed.size());
    if (ZSTD_isError(n)) return fail(at + "zstd: " + ZSTD_getErrorName(n));
    if (n != h->raw_size)
        return fail(at + "uncompressed length " + std::to_string(n) + ", header says " +
                    std::to_string(h->raw_size));

    auto decoded = format::decode_chunk_into(std::string_view(raw_.get(), h->raw_size),
                                             h->record_count, version_, pending_);
    if (!decoded) return fail(at + decoded.error().text);
    for (const auto& r : pending_) {
        if (std::holds_alternative<SegmentHeader>(r))
            seen_segment_ = true;
        else if (!seen_segment_)
            return fail(at + "frame before the first segment header");
    }
    consume(format::kChunkHeaderSize + h->compressed_size);
    return true;
}

Error Reader::fail(std::string text) {
    error_ = Error{std::move(text)};
    pending_.clear();
    raw_.reset();
    raw_capacity_ = 0;
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
    return *error_;
}

void Reader::consume(std::size_t n) {
    pos_ += n;
    offset_ += n;
    // Drop consumed bytes once they are half the buffer: amortised linear,
    // however small the pieces fed.
    if (pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
}

}  // namespace tapewell::record
