/*
 * Turns records into a byte stream: one file header, then zstd-compressed chunks. add() encodes
 * each record into a raw buffer, close_chunk() compresses that buffer behind a chunk header, and
 * take_bytes() hands over what is finished. Records in the open chunk are not in those bytes until
 * size, age or flush() closes it.
 */
#include "record/writer.hpp"

#include <zstd.h>

#include <algorithm>
#include <stdexcept>

#include "record/crc32c.hpp"
#include "record/format.hpp"

namespace tapewell::record {

struct Writer::Compressor {
    explicit Compressor(int level) : ctx(ZSTD_createCCtx()) {
        if (ctx == nullptr) throw std::bad_alloc();
        ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    }
    ~Compressor() { ZSTD_freeCCtx(ctx); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    ZSTD_CCtx* ctx;
};

Writer::Writer(int zstd_level)
    : zstd_(std::make_unique<Compressor>(zstd_level)), out_(format::file_header(kFormatVersion)) {}

Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

// The refusals come before any change to the buffers, so a refused record leaves the open chunk as
// it was.
Status Writer::add(const Record& r) {
    std::int64_t t = 0;
    if (const auto* s = std::get_if<SegmentHeader>(&r)) {
        if (s->symbol.size() > kMaxSymbol)
            return Error{"recording: symbol longer than " + std::to_string(kMaxSymbol) + " bytes"};
        t = s->started_ns;
    } else {
        const auto& f = std::get<Frame>(r);
        if (!seen_segment_) return Error{"recording: frame before the first segment header"};
        if (f.payload.size() > kMaxPayload)
            return Error{"recording: frame payload of " + std::to_string(f.payload.size()) +
                         " bytes over the limit " + std::to_string(kMaxPayload)};
        t = f.arrival_ns;
    }
    if (count_ > 0) {
        // Either direction: a wall clock stepped back must not keep a chunk open.
        const auto age = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(first_ns_);
        // Unsigned subtraction wraps, so the smaller difference is the real distance: with
        // first_ns_ 100 and t 70, age is 2^64 - 30 and back is 30.
        const auto back = static_cast<std::uint64_t>(first_ns_) - static_cast<std::uint64_t>(t);
        if (std::min(age, back) > static_cast<std::uint64_t>(format::kChunkMaxAgeNs)) close_chunk();
    }
    // Tested again because the age check may just have closed the chunk; this record then opens
    // the next one.
    if (count_ == 0) first_ns_ = t;
    format::append_record(raw_, r, prev_ns_);
    ++count_;
    seen_segment_ = true;
    if (raw_.size() >= format::kChunkTarget) close_chunk();
    return ok_status();
}

void Writer::flush() {
    if (count_ > 0) close_chunk();
}

std::string Writer::take_bytes() {
    std::string bytes;
    // The swap leaves out_ empty, so the file header goes out once, with the first bytes taken.
    bytes.swap(out_);
    return bytes;
}

void Writer::close_chunk() {
    std::string packed(ZSTD_compressBound(raw_.size()), '\0');
    const auto n =
        ZSTD_compress2(zstd_->ctx, packed.data(), packed.size(), raw_.data(), raw_.size());
    // With a buffer of compressBound bytes only an allocation failure is left.
    if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
    packed.resize(n);
    format::append_chunk_header(
        out_, {static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(raw_.size()),
               count_, crc32c(packed)});
    out_ += packed;
    raw_.clear();
    // One huge payload must not pin its buffer for the rest of the run.
    if (raw_.capacity() > 2 * format::kChunkTarget) raw_.shrink_to_fit();
    count_ = 0;
    // The next chunk's first record is encoded against 0, not against a time in this chunk.
    prev_ns_ = 0;
}

}  // namespace tapewell::record
