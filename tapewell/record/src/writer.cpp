#include "record/writer.hpp"

#include <zstd.h>

#include <algorithm>
#include <stdexcept>

#include "record/crc32c.hpp"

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

Status Writer::add(const Record& r) {
    std::int64_t t = 0;
    if (const auto* s = std::get_if<SegmentHeader>(&r)) {
        if (s->symbol.size() > kMaxSymbol)
            return Error{"recording: symbol longer than " + std::to_string(kMaxSymbol) + " bytes"};
        t = s->started_ns;
    } else if (const auto* tick = std::get_if<PublishTick>(&r)) {
        if (!seen_segment_) return Error{"recording: publish tick before the first segment header"};
        if (tick->trade_depths.size() > kMaxTickTrades)
            return Error{"recording: publish tick of " + std::to_string(tick->trade_depths.size()) +
                         " trades over the limit"};
        for (std::size_t i = 0; i < tick->trade_depths.size(); ++i) {
            if (tick->trade_depths[i] > tick->depth_records ||
                (i > 0 && tick->trade_depths[i] < tick->trade_depths[i - 1]))
                return Error{"recording: publish tick trade depths out of order"};
        }
        t = tick->tick_ns;
    } else {
        const auto& f = std::get<Frame>(r);
        if (!seen_segment_) return Error{"recording: frame before the first segment header"};
        if (f.payload.size() > kMaxPayload)
            return Error{"recording: frame payload of " + std::to_string(f.payload.size()) +
                         " bytes over the limit " + std::to_string(kMaxPayload)};
        t = f.arrival_ns;
    }
    if (chunk_.count() > 0) {
        // Either direction: a wall clock stepped back must not keep a chunk open.
        const auto age = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(first_ns_);
        const auto back = static_cast<std::uint64_t>(first_ns_) - static_cast<std::uint64_t>(t);
        if (std::min(age, back) > static_cast<std::uint64_t>(format::kChunkMaxAgeNs)) close_chunk();
    }
    if (chunk_.count() == 0) first_ns_ = t;
    chunk_.add(r);
    seen_segment_ = true;
    if (chunk_.size() >= format::kChunkTarget || chunk_.count() >= format::kMaxChunkRecords)
        close_chunk();
    return ok_status();
}

void Writer::flush() {
    if (chunk_.count() > 0) close_chunk();
}

std::string Writer::take_bytes() {
    std::string bytes;
    bytes.swap(out_);
    return bytes;
}

void Writer::close_chunk() {
    const auto count = chunk_.count();
    const std::string raw = chunk_.finish();
    std::string packed(ZSTD_compressBound(raw.size()), '\0');
    const auto n = ZSTD_compress2(zstd_->ctx, packed.data(), packed.size(), raw.data(), raw.size());
    // With a buffer of compressBound bytes only an allocation failure is left.
    if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
    packed.resize(n);
    format::append_chunk_header(
        out_, {static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(raw.size()),
               count, crc32c(packed)});
    out_ += packed;
}

}  // namespace tapewell::record
